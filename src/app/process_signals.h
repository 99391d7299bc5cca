#pragma once
// The signals kl3server takes, as a service manager and logrotate expect:
// SIGINT and SIGTERM stop it in order; SIGHUP asks it to reopen its log
// files and reload what it reads from files while it runs (the HTTPS
// certificate and key), and it goes on running; SIGUSR1 and SIGUSR2 are
// logged and otherwise ignored; SIGPIPE is ignored, so a closed standard
// output (a supervisor that closed its pipe) costs only the lines written
// there.
//
// They are blocked in the main thread before any other thread starts, so
// every thread inherits the block and only the main thread takes them,
// synchronously, in waitForStopSignal. A stop requested from inside the
// server (serverprocessstop) wakes the same wait, so both paths end through
// the ordered library stop.
//
// While the library starts, the main thread is busy starting it: a thread of
// its own takes SIGINT and SIGTERM meanwhile (watchStopSignalsDuringStart).
// A signal asks the start to stop at its next step, where it stops what it
// built in order; a start that has not taken the request up within
// kStartStopGrace (it is inside one long step: a database that does not
// answer, a key being made) is ended there, with exit code 0. SIGHUP and the
// user signals that come during the start wait until it is over.

#include <chrono>
#include <functional>

inline constexpr std::chrono::milliseconds kStartStopGrace{1000};

// Main thread, before the first thread is started.
void blockStopSignals();

// Main thread: serves SIGHUP (runs `reload`) and SIGUSR1/SIGUSR2 (a log
// line) until SIGINT or SIGTERM arrives or requestStop is called (before or
// during the wait), and returns that signal's number.
int waitForStopSignal(const std::function<void()>& reload);

// Any thread: wakes waitForStopSignal. Does nothing before blockStopSignals.
void requestStop();

// Main thread, after blockStopSignals, right before the library start:
// starts the thread that takes the stop signals during the start.
// `beforeForcedExit` runs on that thread when it ends the process itself.
void watchStopSignalsDuringStart(void (*beforeForcedExit)(int signal));

// Main thread, once the start has returned: ends that thread. The signal it
// took (the start then stopped, or is to be stopped now), or 0.
int endStopSignalWatch();
