#include "common/connection/bandwidthcalculator.h"

#include <algorithm>
#include <limits>

#include "log/log.h"

namespace {
constexpr const char* kChannel = "BWCalc";
// One history row per second at most: the rates are bytes per second over
// whole-second spans.
constexpr uint64_t kSampleIntervalMs = 1000;
}  // namespace

BandwidthCalculator::BandwidthCalculator(uint32_t kindCount, uint32_t historyLength, uint64_t startMs)
    : m_KindCount(kindCount),
      m_HistoryLength(historyLength),
      m_Steps(historyLength > 0 ? historyLength - 1 : 0),
      m_NewestMs(startMs),
      m_NewestCounts(size_t{2} * kindCount, 0),
      m_Narrow(size_t{m_Steps} * rowWords(), 0) {}

uint32_t BandwidthCalculator::step(uint32_t age, uint32_t word) const {
  // Only asked for an age below a span the history holds, so m_Steps > 0.
  const size_t at = size_t{(m_Newest + age) % std::max<uint32_t>(m_Steps, 1)} * rowWords() + word;
  return m_Wide.empty() ? m_Narrow[at] : m_Wide[at];
}

void BandwidthCalculator::widen() {
  m_Wide.assign(m_Narrow.begin(), m_Narrow.end());
  std::vector<uint16_t>().swap(m_Narrow);
}

void BandwidthCalculator::update(uint64_t nowMs, std::span<const uint64_t> bytesReceived,
                                 std::span<const uint64_t> bytesSent) {
  KL3_ASSERT(bytesReceived.size() == m_KindCount && bytesSent.size() == m_KindCount, kChannel, "");
  const uint32_t steps = m_Steps;
  if (steps == 0 || nowMs < m_NewestMs + kSampleIntervalMs) return;
  const auto elapsedMs =
      static_cast<uint32_t>(std::min<uint64_t>(nowMs - m_NewestMs, std::numeric_limits<uint32_t>::max()));
  // The step of one kind and direction from the newest sample to this one.
  auto countStep = [&](uint32_t kind, Direction direction) {
    const uint64_t count = (direction == RECEIVED ? bytesReceived : bytesSent)[kind];
    return static_cast<uint32_t>(count) - m_NewestCounts[size_t{2} * kind + direction];
  };
  if (m_Wide.empty()) {
    bool fits = elapsedMs <= std::numeric_limits<uint16_t>::max();
    for (uint32_t kind = 0; kind < m_KindCount && fits; ++kind) {
      fits = countStep(kind, RECEIVED) <= std::numeric_limits<uint16_t>::max() &&
             countStep(kind, SENT) <= std::numeric_limits<uint16_t>::max();
    }
    if (!fits) widen();
  }
  m_Newest = (m_Newest + steps - 1) % steps;
  const size_t row = size_t{m_Newest} * rowWords();
  auto put = [&](uint32_t word, uint32_t value) {
    if (m_Wide.empty()) {
      m_Narrow[row + word] = static_cast<uint16_t>(value);
    } else {
      m_Wide[row + word] = value;
    }
  };
  put(0, elapsedMs);
  for (uint32_t kind = 0; kind < m_KindCount; ++kind) {
    for (const Direction direction : {RECEIVED, SENT}) {
      put(column(kind, direction), countStep(kind, direction));
      const uint64_t count = (direction == RECEIVED ? bytesReceived : bytesSent)[kind];
      m_NewestCounts[size_t{2} * kind + direction] = static_cast<uint32_t>(count);
    }
  }
  m_NewestMs = nowMs;
}

float BandwidthCalculator::getBytesForTimeSpan(uint32_t timeSpan, uint32_t kind, Direction direction) const {
  KL3_ASSERT(timeSpan >= 1 && timeSpan < m_HistoryLength, kChannel, "");
  KL3_ASSERT(kind < m_KindCount, kChannel, "");
  // Steps before the first sample are all 0, so a span reaching past it
  // measures from the start, as the start is a sample of its own.
  uint64_t elapsedMs = 0;
  uint32_t bytes = 0;  // modulo 2^32, as the counts are
  const uint32_t word = column(kind, direction);
  for (uint32_t age = 0; age < timeSpan; ++age) {
    elapsedMs += step(age, 0);
    bytes += step(age, word);
  }
  if (elapsedMs == 0) return 0.0f;
  return static_cast<float>(uint64_t{bytes} * 1000) / static_cast<float>(elapsedMs);
}

size_t BandwidthCalculator::heldBytes() const {
  return m_NewestCounts.capacity() * sizeof(uint32_t) + m_Narrow.capacity() * sizeof(uint16_t) +
         m_Wide.capacity() * sizeof(uint32_t);
}
