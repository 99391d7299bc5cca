#pragma once
// A one-shot asio steady timer whose target is given on a RevocationClock's
// monotonic time line: the wait lasts target - clock now, so a test clock
// that stands far ahead or behind the real one still fires at the right
// moment relative to it (at once when the target has passed).
//
// Threads: not locked; the owner serialises the calls.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <limits>

#include "identity/revocation_clock.h"

class ClockedTimer {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  ClockedTimer(boost::asio::io_context& io, const RevocationClock& clock) : m_timer(io), m_clock(clock) {}

  // Cancels a pending wait (its handler sees operation_aborted) and waits
  // until the monotonic time `targetNs`.
  void waitUntil(int64_t targetNs, Handler handler) {
    const int64_t now = m_clock.monotonic();
    const int64_t delay = targetNs > now ? targetNs - now : 0;
    // Far targets are cut where the steady clock would overflow.
    const auto nowReal = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - nowReal;
    const auto wait = std::chrono::nanoseconds(delay) < room
                          ? std::chrono::nanoseconds(delay)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(room);
    m_timer.expires_at(nowReal + wait);
    m_timer.async_wait(std::move(handler));
  }
  void cancel() { m_timer.cancel(); }

  // now + seconds on the monotonic time line, saturating.
  static int64_t addSeconds(int64_t nowNs, int64_t seconds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (seconds > 0 && seconds > (kMax - (nowNs > 0 ? nowNs : 0)) / 1000000000) return kMax;
    if (seconds < 0 && seconds < (kMin + 1) / 1000000000) return kMin;
    const int64_t add = seconds * 1000000000;
    if (add > 0 && nowNs > kMax - add) return kMax;
    if (add < 0 && nowNs < kMin - add) return kMin;
    return nowNs + add;
  }

 private:
  boost::asio::steady_timer m_timer;
  const RevocationClock& m_clock;
};
