#pragma once
// The stored servers come up behind the open ServerQuery port, so a failure
// that stops their loading (which ends the process with a CRITICAL line, as a
// failed loading always did) can arrive while the host still finishes the
// start: writes the pid file, shows the administrator's new credentials,
// says "Server running". Ending the process in the middle of that would lose
// credentials already stored but never shown, or leave a pid file written
// after the CRITICAL hook removed it. The failure therefore waits here until
// the host has finished (open), and is dropped when the library stops first
// (the stop ends what the failure would have ended).
//
// Threads: waitForReport on a loader thread; open and drop on the host's
// main thread. m_Lock guards the state.

#include "thread/mutex.h"

class StartFailureGate {
 public:
  // Blocks until the gate is opened (true: report the failure now) or
  // dropped (false: say nothing, the library stops).
  bool waitForReport();
  // The host finished its start; a failure held or to come is reported.
  void open();
  // The library stops; a failure held or to come is not reported.
  void drop();

 private:
  enum class State { kHeld, kOpen, kDropped };
  void settle(State state);

  Mutex m_Lock;
  CondVar m_Changed;
  State m_State GUARDED_BY(m_Lock) = State::kHeld;  // kDropped is final
};
