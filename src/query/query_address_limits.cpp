/*
 * Decides how fast one address may send and how many connections it may hold. A charge refills the
 * address's bucket for the time passed and stores the result; floodCheck charges, floodWait
 * computes the same refill without storing it, and prune removes buckets that no longer differ
 * from new ones. Connection counts live in a separate map and do not touch the buckets.
 */
#include "query/query_address_limits.h"

#include <algorithm>
#include <chrono>
#include <cmath>

int64_t steadyClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t QueryAddressHash::operator()(const boost::asio::ip::address& address) const noexcept {
  std::size_t hash = 1469598103934665603ull;  // FNV-1a
  auto mix = [&hash](const auto& bytes) {
    for (const unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  };
  if (address.is_v4()) {
    mix(address.to_v4().to_bytes());
  } else {
    mix(address.to_v6().to_bytes());
  }
  return hash;
}

double Query_Flood_Settings::rate() const {
  // A flood time of 0 would divide by zero; one second is the shortest window.
  return commands / std::max(timeSeconds, 1.0);
}

QueryAddressLimits::QueryAddressLimits(Clock clock) : m_Clock(std::move(clock)) {}

Query_Flood_State QueryAddressLimits::charge(const Address& address, double charge,
                                             const Query_Flood_Settings& settings) {
  const int64_t now = m_Clock();
  const double rate = settings.rate();
  // A new address starts with its full allowance; for a known one try_emplace leaves the stored
  // state alone.
  auto [it, created] = m_Buckets.try_emplace(address, Query_Flood_State{now, settings.commands, 0});
  Query_Flood_State& state = it->second;
  const double elapsed = static_cast<double>(now - state.lastUpdateNs) / 1e9;
  double tokens = std::min(settings.commands, state.tokens + elapsed * rate) + charge;
  double strikes = std::max(0.0, state.strikes - elapsed);
  if (tokens < 0) strikes += 1;
  strikes = std::min(3.0, strikes);
  // With 10 commands per 3 seconds and a ban of 600, the last three of 13 charges at one instant
  // end at -1, -2 and -3 tokens; the third strike then sets -2000, a wait of 600 seconds. Strikes
  // decay between charges, so ceil takes anything above 2 as the third.
  if (std::ceil(strikes) >= 3) tokens = -(settings.banSeconds * rate);
  state = {now, tokens, strikes};
  return state;
}

namespace {

std::pair<int64_t, double> waitOf(double tokens, const Query_Flood_Settings& settings) {
  const double rate = settings.rate();
  if (tokens >= 0) return {0, tokens};
  // Without a refill rate the debt never clears; the ban time is the wait.
  const double wait = rate > 0 ? std::ceil(-tokens / rate) : settings.banSeconds;
  // The cap keeps the double within the int64_t range, where the cast is defined.
  return {static_cast<int64_t>(std::min(wait, 9.0e15)), tokens};
}

}  // namespace

std::pair<int64_t, double> QueryAddressLimits::floodCheck(const Address& address,
                                                          const Query_Flood_Settings& settings) {
  return waitOf(charge(address, -1, settings).tokens, settings);
}

std::pair<int64_t, double> QueryAddressLimits::floodWait(const Address& address,
                                                         const Query_Flood_Settings& settings) const {
  const auto it = m_Buckets.find(address);
  if (it == m_Buckets.end()) return {0, settings.commands};
  const double elapsed = static_cast<double>(m_Clock() - it->second.lastUpdateNs) / 1e9;
  return waitOf(std::min(settings.commands, it->second.tokens + elapsed * settings.rate()), settings);
}

void QueryAddressLimits::prune(const Query_Flood_Settings& settings) {
  for (auto it = m_Buckets.begin(); it != m_Buckets.end();) {
    // The key is already in the map, so charge inserts nothing and the iterator stays valid.
    const Query_Flood_State state = charge(it->first, 0, settings);
    if (state.tokens >= settings.commands && state.strikes <= 0) {
      it = m_Buckets.erase(it);
    } else {
      ++it;
    }
  }
}

bool QueryAddressLimits::addConnection(const Address& address, int64_t limit, bool allowListed) {
  int32_t& count = m_Connections[address];
  // Unlimited and allow-listed connections are counted too, so that their release has a count to
  // take back.
  if (count < limit || limit < 1 || allowListed) {
    ++count;
    return true;
  }
  if (count <= 0) m_Connections.erase(address);
  return false;
}

void QueryAddressLimits::releaseConnection(const Address& address) {
  const auto it = m_Connections.find(address);
  if (it == m_Connections.end()) return;
  if (--it->second <= 0) m_Connections.erase(it);
}

int32_t QueryAddressLimits::connectionCount(const Address& address) const {
  const auto it = m_Connections.find(address);
  return it == m_Connections.end() ? 0 : it->second;
}
