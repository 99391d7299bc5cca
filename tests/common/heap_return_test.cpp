// The freed heap goes back once a burst has passed, not during one, and not
// again without a reason.

#include "common/heap_return.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A heap whose figures the case sets; counts the releases.
struct ScriptedHeap {
  HeapReturn::Figures figures;
  size_t residentAfterRelease = 0;
  int releases = 0;

  HeapReturn::Heap heap() {
    return {[this] { return figures; },
            [this] {
              ++releases;
              figures.resident = residentAfterRelease;
            }};
  }
};

struct Look {
  uint64_t atMs;
  size_t inUseMiB;
  size_t freeMiB;
  size_t residentMiB;
  bool released;  // expected
};

struct Case {
  const char* name;
  std::vector<Look> looks;
};

TEST(HeapReturn, ReleasesOnceTheBurstHasPassed) {
  // Interval 1000 ms, threshold 4 MiB; a release leaves 20 MiB resident.
  const Case cases[] = {
      {"a burst, then quiet: released once",
       {{0, 10, 1, 20, false},
        {1000, 40, 2, 50, false},
        {2000, 12, 30, 50, true},
        {3000, 12, 30, 20, false},
        {4000, 11, 31, 20, false}}},
      {"still growing: kept", {{0, 10, 20, 40, false}, {1000, 12, 20, 41, false}, {2000, 14, 20, 42, false}}},
      {"little free: kept", {{0, 10, 3, 20, false}, {1000, 10, 3, 20, false}}},
      {"use creeping up by less than a quarter of the threshold counts as quiet",
       {{0, 40, 1, 50, false}, {1000, 10, 30, 50, true}, {2000, 10, 30, 20, false}, {3000, 11, 30, 30, true}}},
      {"between intervals: no look",
       {{0, 40, 1, 50, false}, {500, 10, 30, 50, false}, {999, 10, 30, 50, false}, {1000, 10, 30, 50, true}}},
      {"a second burst after a release: released again",
       {{0, 40, 1, 50, false}, {1000, 10, 30, 50, true}, {2000, 40, 1, 50, false}, {3000, 10, 30, 50, true}}},
      {"freed after a release (what the burst still held, drained): released again",
       {{0, 40, 1, 50, false}, {1000, 30, 10, 50, true}, {2000, 10, 30, 20, true}, {3000, 10, 30, 20, false}}},
      {"a clock that went back counts as a passed interval", {{5000, 40, 1, 50, false}, {100, 10, 30, 50, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHeap scripted;
    scripted.residentAfterRelease = 20 * kMiB;
    HeapReturn step(scripted.heap(), 1000, 4 * kMiB);
    int expectedReleases = 0;
    for (const Look& look : c.looks) {
      scripted.figures = {look.inUseMiB * kMiB, look.freeMiB * kMiB, look.residentMiB * kMiB};
      EXPECT_EQ(step.tick(look.atMs), look.released) << "at " << look.atMs;
      expectedReleases += look.released ? 1 : 0;
    }
    EXPECT_EQ(scripted.releases, expectedReleases);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// malloc's own figures: after many small blocks are freed, with a few kept
// so the heap's top cannot shrink by itself, the release gives most of them
// back. (A sanitizer's allocator is not malloc's; there the figures are
// its own.)
TEST(HeapReturn, GivesMallocsFreePagesBack) {
  HeapReturn::Heap heap = HeapReturn::processHeap();
  HeapReturn step(heap, 1000, 4 * kMiB);
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64 * 1024; ++i) {
    blocks.emplace_back(new char[1000]);
    blocks.back()[0] = static_cast<char>(i);  // touched, so resident
  }
  EXPECT_FALSE(step.tick(0));  // the first look
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 64 != 63) blocks[i].reset();
  }
  const HeapReturn::Figures before = heap.figures();
  ASSERT_GT(before.free, 40 * kMiB);
  EXPECT_TRUE(step.tick(1000));
  const HeapReturn::Figures after = heap.figures();
  EXPECT_LT(after.resident + 30 * kMiB, before.resident) << before.resident << " -> " << after.resident;
}
#endif

}  // namespace
