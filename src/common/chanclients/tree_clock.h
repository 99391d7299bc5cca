#pragma once
// The clocks the channel tree reads besides steadyNowMs (channels'
// empty-since times, clients' last activity): monotonic nanoseconds for the
// hold-back of client ids, and the wall clock in Unix seconds (stored client
// times, the identity cache's expiry). Tests replace the sources to drive
// time without sleeping.
//
// Threads: the sources may be replaced while other threads read them.

#include <cstdint>

using MonotonicNsSource = uint64_t (*)();
using WallSecondsSource = int64_t (*)();

// Monotonic nanoseconds (CLOCK_MONOTONIC unless replaced).
uint64_t treeMonotonicNs();
// Seconds since 1970-01-01 UTC (time() unless replaced).
int64_t treeWallSeconds();

// nullptr restores the system clock.
void setTreeClockSources(MonotonicNsSource monotonic, WallSecondsSource wall);
