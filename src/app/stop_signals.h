#pragma once
// How kl3server is told to stop. SIGINT, SIGTERM and SIGHUP are blocked in the main
// thread before any other thread starts, so every thread inherits the block
// and only the main thread takes them, synchronously, in waitForStopSignal.
// A stop requested from inside the server (serverprocessstop) wakes the same
// wait, so both paths end through the ordered library stop.

// Main thread, before the first thread is started.
void blockStopSignals();

// Main thread: returns the signal number once SIGINT, SIGTERM or SIGHUP has arrived or
// requestStop was called (before or during the wait).
int waitForStopSignal();

// Any thread: wakes waitForStopSignal. Does nothing before blockStopSignals.
void requestStop();
