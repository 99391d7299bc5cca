#pragma once
// The two clocks of the revocation lists and the identity-feature switch, in
// nanoseconds: the monotonic clock (list ages, refresh targets) and the Unix
// time (stored expirations, certificate validity). Tests replace them to
// move time without waiting; empty functions mean the real clocks.

#include <chrono>
#include <cstdint>
#include <functional>

struct RevocationClock {
  std::function<int64_t()> monotonicNs;
  std::function<int64_t()> unixNs;

  int64_t monotonic() const {
    if (monotonicNs) return monotonicNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t unix() const {
    if (unixNs) return unixNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t monotonicSeconds() const { return monotonic() / 1000000000; }
  int64_t unixSeconds() const { return unix() / 1000000000; }
};
