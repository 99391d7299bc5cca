/*
 * Checks the interval arithmetic against a clock the test sets by hand: the fixture installs
 * fakeClock as the source, tests write g_fakeNow, and TearDown puts the monotonic clock back.
 */
#include "common/time/steady_clock.h"

#include <gtest/gtest.h>

namespace {

uint64_t g_fakeNow = 0;
uint64_t fakeClock() { return g_fakeNow; }

class SteadyClock : public testing::Test {
 protected:
  void SetUp() override { setSteadyClockSource(&fakeClock); }
  void TearDown() override { setSteadyClockSource(nullptr); }
};

}  // namespace

TEST_F(SteadyClock, IntervalElapsed) {
  struct Case {
    uint64_t now;
    bool elapsed;
  };
  // With start 1000 and interval 500, 1499 is one short and 1500 is exactly due.
  const Case cases[] = {{1499, false}, {1500, true}, {1000, false}, {999, true} /* the clock went back */};
  for (const Case& c : cases) {
    g_fakeNow = c.now;
    EXPECT_EQ(intervalElapsed(1000, 500), c.elapsed) << c.now;
    uint64_t start = 1000;
    EXPECT_EQ(intervalElapsedRestart(start, 500), c.elapsed) << c.now;
    EXPECT_EQ(start, c.elapsed ? c.now : 1000u) << c.now;  // restarted only when elapsed
  }
}

TEST_F(SteadyClock, NullSourceRestoresTheMonotonicClock) {
  g_fakeNow = 5;
  EXPECT_EQ(steadyNowMs(), 5u);
  setSteadyClockSource(nullptr);
  // Read before b, so the same clock must give a <= b.
  const uint64_t a = steadyNowMs();
  const uint64_t b = monotonicClockMs();
  EXPECT_LE(a, b);
  EXPECT_GT(a, 5u);
}
