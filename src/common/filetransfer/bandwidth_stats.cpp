/*
 * Slot s % 64 holds the running totals as of second s, so a rate is the difference of two slots
 * divided by the seconds between them. Adding and computing both move the ring to now first, which
 * carries the totals across idle seconds.
 */
#include "common/filetransfer/bandwidth_stats.h"

#include <algorithm>
#include <limits>

namespace bandwidth {

void BandwidthStats::init(int64_t nowNs) {
  m_start = nowNs;
  m_currentSecond = 0;
  m_slots.fill({0, 0});
}

size_t BandwidthStats::advance(int64_t nowNs) {
  // A time before the start leaves the ring where it is, so its bytes count in the current second.
  if (nowNs < m_start) return m_currentSecond % kSlots;
  const auto second = static_cast<uint64_t>((nowNs - m_start) / 1000000000);
  if (second <= m_currentSecond) return m_currentSecond % kSlots;
  const Pair totals = m_slots[m_currentSecond % kSlots];
  // Only the 63 latest seconds can be told apart in the ring.
  const uint64_t first = std::max(m_currentSecond + 1, second >= kSlots - 1 ? second - (kSlots - 2) : 0);
  // Going from second 10 to 200, first is 138, so 63 slots are written instead of 190.
  for (uint64_t s = first; s <= second; ++s) m_slots[s % kSlots] = totals;
  m_currentSecond = second;
  return second % kSlots;
}

Pair BandwidthStats::add(int64_t nowNs, const Pair& amount) {
  if (m_parent != nullptr) m_parent->add(nowNs, amount);
  Pair& slot = m_slots[advance(nowNs)];
  slot[0] += amount[0];
  slot[1] += amount[1];
  return slot;
}

BandwidthRates BandwidthStats::compute(int64_t nowNs) {
  const size_t current = advance(nowNs);
  const size_t last = (current + kSlots - 1) % kSlots;  // the last complete second
  const int64_t ms = (nowNs - m_start) / 1000000;
  const int64_t secs = (nowNs - m_start) / 1000000000;
  BandwidthRates rates;
  rates.totalSent = m_slots[current][0];
  rates.totalReceived = m_slots[current][1];
  // Before a full millisecond has passed there is nothing to divide by, so the averages are NaN,
  // and the short and long rates below copy that.
  if (ms <= 0) {
    rates.averageRateSent = rates.averageRateReceived = std::numeric_limits<double>::quiet_NaN();
  } else {
    const double elapsed = static_cast<double>(ms) / 1000.0;
    rates.averageRateSent = static_cast<double>(rates.totalSent) / elapsed;
    rates.averageRateReceived = static_cast<double>(rates.totalReceived) / elapsed;
    rates.runTimeSeconds = static_cast<uint64_t>(secs);
  }
  if (ms < 5000) {
    rates.shortRateSent = rates.longRateSent = rates.averageRateSent;
    rates.shortRateReceived = rates.longRateReceived = rates.averageRateReceived;
    return rates;
  }
  const auto span = [&](uint64_t seconds, size_t d) {
    // Adding kSlots keeps the index from going below zero: last 2 and 5 seconds give slot 61.
    const size_t from = (last + kSlots - seconds % kSlots) % kSlots;
    return static_cast<double>(m_slots[last][d] - m_slots[from][d]) / static_cast<double>(seconds);
  };
  // At second 5, last is slot 4 and the span starts from slot 63, which is still zero from init().
  const uint64_t shortSpan = std::min<uint64_t>(static_cast<uint64_t>(secs) + 1, 5);
  // The longest span starts 61 seconds before the current one, within the 63 the ring keeps.
  const uint64_t longSpan = std::min<uint64_t>(static_cast<uint64_t>(secs) + 1, 60);
  rates.shortRateSent = span(shortSpan, 0);
  rates.shortRateReceived = span(shortSpan, 1);
  rates.longRateSent = span(longSpan, 0);
  rates.longRateReceived = span(longSpan, 1);
  return rates;
}

}  // namespace bandwidth
