#pragma once
// Monotonic milliseconds for interval checks. The source is CLOCK_MONOTONIC
// unless a test replaces it, so code that asks "has this much time passed?"
// can be driven without sleeping.

#include <cstdint>

using SteadyClockSource = uint64_t (*)();

// CLOCK_MONOTONIC in whole milliseconds (arbitrary origin, never goes back).
uint64_t monotonicClockMs();

// Replaces the source of steadyNowMs for the whole process; nullptr restores
// CLOCK_MONOTONIC. Safe to call while other threads read the clock.
void setSteadyClockSource(SteadyClockSource source);

uint64_t steadyNowMs();

// True when now >= start + interval, or when now < start (the clock went back).
bool intervalElapsed(uint64_t startMs, uint64_t intervalMs);

// Same test; when it is true, also stores now into startMs.
bool intervalElapsedRestart(uint64_t& startMs, uint64_t intervalMs);
