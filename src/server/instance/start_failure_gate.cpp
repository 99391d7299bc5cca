/*
 * Blocks a loader thread on a condition variable until settle moves the state out of kHeld, then
 * tells it whether to report.
 */
#include "server/instance/start_failure_gate.h"
#include "thread/mutex.h"

bool StartFailureGate::waitForReport() {
  UniqueLock lock(m_Lock);
  m_Changed.wait(lock, [this]() REQUIRES(m_Lock) { return m_State != State::kHeld; });
  return m_State == State::kOpen;
}

void StartFailureGate::open() { settle(State::kOpen); }

void StartFailureGate::drop() { settle(State::kDropped); }

void StartFailureGate::settle(State state) {
  {
    LockGuard lock(m_Lock);
    // An open that follows a drop changes nothing.
    if (m_State == State::kDropped) return;
    m_State = state;
  }
  m_Changed.notify_all();
}
