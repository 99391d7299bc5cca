#pragma once
// Base of objects that the timer thread calls at a fixed interval. An owner
// registers with TimerThread::addTimer and must call TimerThread::removeTimer
// before the object is destroyed.

#include <atomic>
#include <cstdint>
#include <string>

class PeriodicTimedTimer {
 public:
  PeriodicTimedTimer(int32_t intervalMs, std::string name) : m_intervalMs(intervalMs), m_name(std::move(name)) {}
  virtual ~PeriodicTimedTimer() = default;
  PeriodicTimedTimer(const PeriodicTimedTimer&) = delete;
  PeriodicTimedTimer& operator=(const PeriodicTimedTimer&) = delete;

  // Runs on the timer thread with the pass's monotonic milliseconds (the same
  // value for every timer of one pass). Exceptions must not escape.
  virtual void onTimer(uint64_t nowMs) = 0;

  // A disabled timer stays registered but is skipped by every pass.
  void setDisabled(bool disabled) { m_disabled.store(disabled); }
  bool disabled() const { return m_disabled.load(); }

  int32_t intervalMs() const { return m_intervalMs; }
  const std::string& name() const { return m_name; }

 private:
  friend class TimerThread;

  uint64_t m_lastFiredMs = 0;  // read and written only by the thread running a pass
  const int32_t m_intervalMs;
  std::atomic<bool> m_disabled{false};  // set by the owner, read by the pass
  const std::string m_name;             // for diagnostics only
};
