/*
 * Keeps a failure count and the latest failure time per address. Asking for a ban first drops the
 * stale entries, so a count starts over once its address has been quiet long enough.
 */
#include "server/parser/failed_login_table.h"

#include <algorithm>
#include <chrono>

#include "thread/mutex.h"

int64_t FailedLoginTable::steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t FailedLoginTable::clampBanTime(uint64_t configuredSeconds) {
  return static_cast<int64_t>(std::clamp<uint64_t>(configuredSeconds, 10, 86400));
}

void FailedLoginTable::recordFailure(const std::string& address) {
  const int64_t now = m_Clock();
  LockGuard<Mutex> lock(m_Mutex);
  Entry& entry = m_Entries[address];
  entry.time = now;
  ++entry.count;
}

std::optional<int64_t> FailedLoginTable::remainingBan(const std::string& address, int64_t banTime) {
  const int64_t now = m_Clock();
  LockGuard<Mutex> lock(m_Mutex);
  // With a third failure at 100 and banTime 10, the entry still stands at 110, giving 0, and goes
  // at 111.
  std::erase_if(m_Entries, [&](const auto& item) { return item.second.time + banTime < now; });
  auto it = m_Entries.find(address);
  if (it == m_Entries.end() || it->second.count <= 2) return std::nullopt;
  return it->second.time + banTime - now;
}

size_t FailedLoginTable::size() const {
  LockGuard<Mutex> lock(m_Mutex);
  return m_Entries.size();
}
