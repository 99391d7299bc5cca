/*
 * Answers interval questions from a replaceable millisecond clock, held in one atomic function
 * pointer that is never null, so steadyNowMs can call it unchecked.
 */
#include "common/time/steady_clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<SteadyClockSource> g_source{&monotonicClockMs};

bool elapsedAt(uint64_t nowMs, uint64_t startMs, uint64_t intervalMs) {
  // With start 1000 and interval 500 this holds from 1500 on, and also at 900.
  return nowMs >= startMs + intervalMs || nowMs < startMs;
}
}  // namespace

uint64_t monotonicClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void setSteadyClockSource(SteadyClockSource source) { g_source.store(source != nullptr ? source : &monotonicClockMs); }

uint64_t steadyNowMs() { return g_source.load()(); }

bool intervalElapsed(uint64_t startMs, uint64_t intervalMs) { return elapsedAt(steadyNowMs(), startMs, intervalMs); }

bool intervalElapsedRestart(uint64_t& startMs, uint64_t intervalMs) {
  // One reading serves both the test and the new start, so no time is lost between them.
  const uint64_t now = steadyNowMs();
  if (!elapsedAt(now, startMs, intervalMs)) return false;
  startMs = now;
  return true;
}
