/*
 * Charges flood points to a key within a category and tells whether the key is now over the
 * category's threshold. No timer drains the points: each charge first takes off what leaked since
 * the entry's last update, then adds the cost and stores the new time. Pruning applies the same
 * decay to a whole category and drops entries that reached 0. Time comes from the one injected
 * clock, so stored times are comparable only with that clock.
 */
#include "server/virtualserver/base/antiflood.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

int64_t AntiFlood::steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AntiFlood::AntiFlood(Clock clock) : m_Clock(std::move(clock)) {
  m_Categories[CATEGORY_COMMAND].threshold = 150;
  m_Categories[CATEGORY_IP].threshold = 250;
  m_Categories[CATEGORY_PLUGIN].threshold = 150;
}

void AntiFlood::configure(int32_t tickRate, int32_t commandThreshold, int32_t ipThreshold, int32_t pluginThreshold) {
  if (tickRate <= 0) {
    logMessage("tick rate is 0", LOG_WARNING, "AntiFlood", 0);
    tickRate = 5;
  }
  m_TickRate = tickRate;
  m_Categories[CATEGORY_COMMAND].threshold = commandThreshold;
  m_Categories[CATEGORY_IP].threshold = ipThreshold;
  m_Categories[CATEGORY_PLUGIN].threshold = pluginThreshold != 0 ? pluginThreshold : commandThreshold;
}

std::pair<double, int64_t> AntiFlood::decayedPoints(const Entry& entry) const {
  const int64_t now = m_Clock();
  // With 100 stored points and a rate of 5, two seconds take off 10 and leave 90.
  double points = entry.points - static_cast<double>(now - entry.lastUpdate) / 1e9 * m_TickRate;
  // Idle time earns no credit below 0. The exact 0 set here is also what decayAndPrune() tests
  // for.
  if (points < 0) points = 0;
  return {points, now};
}

bool AntiFlood::addPoints(std::string_view key, FloodCost cost) {
  if (cost.category >= CATEGORY_COUNT) return false;
  Bucket& bucket = m_Categories[cost.category];
  auto [it, inserted] = bucket.entries.try_emplace(std::string(key));
  Entry& entry = it->second;
  if (inserted) {
    entry.points = cost.cost;
    entry.lastUpdate = m_Clock();
  } else {
    auto [points, now] = decayedPoints(entry);
    // A negative cost can store a value below 0, such as 3 - 10 = -7; the next decay lifts it back
    // to 0.
    entry.points = points + cost.cost;
    entry.lastUpdate = now;
  }
  // Cut toward 0 before comparing: 150.9 points do not exceed 150.
  return static_cast<double>(bucket.threshold) < static_cast<double>(static_cast<int64_t>(entry.points));
}

void AntiFlood::decayAndPrune(uint32_t category) {
  if (category >= CATEGORY_COUNT) return;
  auto& entries = m_Categories[category].entries;
  for (auto it = entries.begin(); it != entries.end();) {
    auto [points, now] = decayedPoints(it->second);
    it->second.points = points;
    it->second.lastUpdate = now;
    // Nothing is lost by erasing: a new entry starts at its first cost, just as one at 0 would.
    if (points == 0) {
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

double AntiFlood::storedPoints(std::string_view key, uint32_t category) const {
  if (category >= CATEGORY_COUNT) return 0;
  const auto& entries = m_Categories[category].entries;
  auto it = entries.find(std::string(key));
  return it == entries.end() ? 0 : it->second.points;
}

size_t AntiFlood::entryCount(uint32_t category) const {
  return category < CATEGORY_COUNT ? m_Categories[category].entries.size() : 0;
}

int32_t AntiFlood::threshold(uint32_t category) const {
  return category < CATEGORY_COUNT ? m_Categories[category].threshold : 0;
}

int64_t AntiFlood::waitMilliseconds(double points, uint32_t category, int32_t cost) const {
  // With a threshold of 150, a cost of 25 and 175 points, the sender must fall to 125 before the
  // same charge fits. That is 50 over, or 10000 ms at 5 points per second.
  const double over = std::max(0.0, points - (static_cast<double>(threshold(category)) - cost));
  return static_cast<int64_t>(over / m_TickRate * 1000);
}
