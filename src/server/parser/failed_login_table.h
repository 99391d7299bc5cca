#pragma once
// Failed ServerQuery logins per peer address (bare IP text, so every session
// from one address shares the count). Three failures ban the address until
// the ban time has passed since the latest one. The time is a duration, so
// it is measured on the monotonic clock: a step of the wall clock neither
// stretches a ban nor ends it early.
//
// Threads: any; the table has its own mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "thread/mutex.h"

class FailedLoginTable {
 public:
  // Monotonic clock in whole seconds (arbitrary origin); tests hand in their own.
  using Clock = std::function<int64_t()>;
  static int64_t steadySeconds();

  explicit FailedLoginTable(Clock clock = steadySeconds) : m_Clock(std::move(clock)) {}

  // The setting clamped to 10..86400 seconds.
  static int64_t clampBanTime(uint64_t configuredSeconds);

  // A login from `address` failed.
  void recordFailure(const std::string& address);

  // Prunes entries older than the ban time, then: the seconds left of the
  // address's ban (0 in its last second), or none when it is not banned.
  std::optional<int64_t> remainingBan(const std::string& address, int64_t banTime);

  size_t size() const;

 private:
  struct Entry {
    int64_t time = 0;  // latest failure, on the table's clock
    uint32_t count = 0;
  };

  Clock m_Clock;
  mutable Mutex m_Mutex;
  std::map<std::string, Entry> m_Entries GUARDED_BY(m_Mutex);
};
