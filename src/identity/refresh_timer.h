#pragma once
// The refresh timer of a revocation list: one pending wait at a time and the
// target time of the next download, which survives a cancel so that a
// stopped list resumes at the same moment (and the cache can store it).
//
// Threads: every operation takes the timer's own mutex; the handler runs on
// the I/O context's thread without it.

#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "identity/clocked_timer.h"
#include "thread/mutex.h"

class RefreshTimer {
 public:
  RefreshTimer(boost::asio::io_context& io, const RevocationClock& clock, ClockedTimer::Handler handler)
      : m_timer(io, clock), m_clock(clock), m_handler(std::move(handler)) {}

  // Waits `seconds` from now; the target becomes now + seconds.
  void arm(int64_t seconds) {
    LockGuard<Mutex> lock(m_mutex);
    m_target = ClockedTimer::addSeconds(m_clock.monotonic(), seconds);
    m_timer.waitUntil(m_target, m_handler);
  }
  // Waits for the stored target again (at once when it has passed).
  void resume() {
    LockGuard<Mutex> lock(m_mutex);
    m_timer.waitUntil(m_target, m_handler);
  }
  void cancel() {
    LockGuard<Mutex> lock(m_mutex);
    m_timer.cancel();
  }
  // Monotonic nanoseconds of the next download; 0 = never armed.
  int64_t target() const {
    LockGuard<Mutex> lock(m_mutex);
    return m_target;
  }
  // Re-arms for the stored target when it lies ahead and returns true;
  // false (nothing armed) when it has passed or was never set.
  bool resumeIfAhead() {
    LockGuard<Mutex> lock(m_mutex);
    if (m_target <= m_clock.monotonic()) return false;
    m_timer.waitUntil(m_target, m_handler);
    return true;
  }

 private:
  mutable Mutex m_mutex;
  ClockedTimer m_timer GUARDED_BY(m_mutex);
  const RevocationClock& m_clock;
  const ClockedTimer::Handler m_handler;
  int64_t m_target GUARDED_BY(m_mutex) = 0;
};
