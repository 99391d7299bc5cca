#pragma once
// The one timer thread of the process: every 100 ms it runs a pass that calls
// each registered, enabled timer whose interval has passed.
//
// Locks: m_activeLock is held by a pass from start to end; m_pendingLock only
// around the pending set. Order: active before pending, and only a pass takes
// both, so addTimer (pending lock only) may be called from inside onTimer.
// m_activeLock is held while the callbacks run, so it comes before every lock
// a callback takes (a virtual server's ServerLock in the talk step).
// removeTimer from another thread waits for a running pass to finish, so it
// must not be called while holding a lock that an onTimer may need.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

#include "common/time/periodic_timed_timer.h"
#include "thread/mutex.h"

class TimerThread {
 public:
  static constexpr uint64_t kPassIntervalMs = 100;

  // Registers a timer with the process-wide instance, creating it and its
  // thread on first use. The timer joins the walk at the start of the next pass.
  static void addTimer(PeriodicTimedTimer* timer);
  // After this returns the timer is in neither set and, unless called from a
  // callback on the timer thread, is not being fired: the caller may destroy it.
  // Removing a timer that was never added ends the process.
  static void removeTimer(PeriodicTimedTimer* timer);
  // Stops and joins the thread and frees the instance. Called by the server
  // stop once every timer owner is gone.
  static void shutdown();

  // An instance without a thread: the process-wide one starts its own thread,
  // a test drives runPass itself with the time it wants.
  TimerThread() = default;
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void add(PeriodicTimedTimer* timer) EXCLUDES(m_pendingLock);
  void remove(PeriodicTimedTimer* timer) EXCLUDES(m_pendingLock);
  // One pass: merge the pending timers, then fire each enabled timer that is
  // due at nowMs (or whose last firing lies after nowMs: the clock went back).
  void runPass(uint64_t nowMs) EXCLUDES(m_activeLock, m_pendingLock);

 private:
  void startThread();
  void run();

  static std::atomic<TimerThread*> m_instance;

  Mutex m_activeLock ACQUIRED_BEFORE(m_pendingLock);
  std::set<PeriodicTimedTimer*> m_active GUARDED_BY(m_activeLock);  // ordered by address
  Mutex m_pendingLock;
  std::set<PeriodicTimedTimer*> m_pending GUARDED_BY(m_pendingLock);
  // Set when a callback removed a timer, so the walk resumes after the current
  // position instead of from an iterator that may be gone. Touched only by the
  // thread running the pass.
  bool m_erased GUARDED_BY(m_activeLock) = false;
  // The thread running a pass (none between passes): a remove from this thread
  // comes from a callback and must not take m_activeLock again.
  std::atomic<std::thread::id> m_passThread{};

  std::atomic<bool> m_stop{false};
  Mutex m_wakeLock;
  CondVar m_wake;  // cuts the wait between passes short at shutdown
  std::thread m_thread;
};
