#pragma once
// How kl3server is told to stop. SIGINT, SIGTERM and SIGHUP are blocked in the main
// thread before any other thread starts, so every thread inherits the block
// and only the main thread takes them, synchronously, in waitForStopSignal.
// A stop requested from inside the server (serverprocessstop) wakes the same
// wait, so both paths end through the ordered library stop.
//
// While the library starts, the main thread is busy starting it: a thread of
// its own takes the stop signals meanwhile (watchStopSignalsDuringStart). A
// signal asks the start to stop at its next step, where it stops what it
// built in order; a start that has not taken the request up within
// kStartStopGrace (it is inside one long step: a database that does not
// answer, a key being made) is ended there, with exit code 0.

#include <chrono>

inline constexpr std::chrono::milliseconds kStartStopGrace{1000};

// Main thread, before the first thread is started.
void blockStopSignals();

// Main thread: returns the signal number once SIGINT, SIGTERM or SIGHUP has arrived or
// requestStop was called (before or during the wait).
int waitForStopSignal();

// Any thread: wakes waitForStopSignal. Does nothing before blockStopSignals.
void requestStop();

// Main thread, after blockStopSignals, right before the library start:
// starts the thread that takes the stop signals during the start.
// `beforeForcedExit` runs on that thread when it ends the process itself.
void watchStopSignalsDuringStart(void (*beforeForcedExit)(int signal));

// Main thread, once the start has returned: ends that thread. The signal it
// took (the start then stopped, or is to be stopped now), or 0.
int endStopSignalWatch();
