/*
 * Serves both clocks through atomic function pointers that start out at the system readers and can
 * be swapped at run time; a read loads the pointer, then calls it.
 */
#include "common/chanclients/tree_clock.h"

#include <atomic>
#include <ctime>

namespace {
uint64_t systemMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
int64_t systemWallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<MonotonicNsSource> g_monotonic{systemMonotonicNs};
std::atomic<WallSecondsSource> g_wall{systemWallSeconds};
}  // namespace

uint64_t treeMonotonicNs() { return g_monotonic.load(std::memory_order_acquire)(); }
int64_t treeWallSeconds() { return g_wall.load(std::memory_order_acquire)(); }

void setTreeClockSources(MonotonicNsSource monotonic, WallSecondsSource wall) {
  // The stores are separate, so a concurrent reader may briefly pair one new source with one old.
  g_monotonic.store(monotonic ? monotonic : systemMonotonicNs, std::memory_order_release);
  g_wall.store(wall ? wall : systemWallSeconds, std::memory_order_release);
}
