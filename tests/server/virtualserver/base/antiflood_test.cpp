/*
 * Drives the flood-point accounting with a hand-set nanosecond clock, so that leaked points and
 * waiting times come out as exact numbers. The fixture's AntiFlood reads the time through a lambda
 * over the member now, and a test moves time by adding to that member. configure sets the leak
 * rate and the thresholds first; addPoints then charges a key in one category and answers whether
 * it is over, while storedPoints and entryCount show what is left.
 */
#include "server/virtualserver/base/antiflood.h"

#include <gtest/gtest.h>

#include "common/recording_log_sink.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

class AntiFloodTest : public ::testing::Test {
 protected:
  int64_t now = 1000 * kSecond;
  AntiFlood flood{[this] { return now; }};
};

TEST_F(AntiFloodTest, ThirtyFirstQuickCommandIsBlockedAndWaitsTwoSeconds) {
  flood.configure(5, 150, 250, 0);
  const FloodCost command{AntiFlood::CATEGORY_COMMAND, 5};
  // 30 charges of 5 make exactly 150, which still passes; the 31st makes 155. A blocked charge is
  // stored all the same.
  for (int i = 1; i <= 30; ++i) ASSERT_FALSE(flood.addPoints("uid", command)) << i;
  EXPECT_TRUE(flood.addPoints("uid", command));
  const double points = flood.storedPoints("uid", AntiFlood::CATEGORY_COMMAND);
  EXPECT_DOUBLE_EQ(points, 155);
  // (155 + 5 - 150) points at 5 per second take 2 s: the wait ends when one more 5-point command
  // fits.
  EXPECT_EQ(flood.waitMilliseconds(points, AntiFlood::CATEGORY_COMMAND, 5), 2000);

  // Other senders and categories are not affected.
  EXPECT_FALSE(flood.addPoints("other", command));
  EXPECT_FALSE(flood.addPoints("uid", {AntiFlood::CATEGORY_IP, 5}));

  // Two seconds of silence leak 10 points: the next command is accepted.
  now += 2 * kSecond;
  EXPECT_FALSE(flood.addPoints("uid", command));
  EXPECT_DOUBLE_EQ(flood.storedPoints("uid", AntiFlood::CATEGORY_COMMAND), 150);
}

TEST_F(AntiFloodTest, FractionalPointsAreCutBeforeTheComparison) {
  flood.configure(10, 150, 250, 0);
  ASSERT_TRUE(flood.addPoints("uid", {AntiFlood::CATEGORY_COMMAND, 151}));  // fresh entry: no decay
  // 0.01 s later 0.1 points have leaked: 150.9 is cut to 150, not above 150.
  now += kSecond / 100;
  // A charge of 0 still leaks and compares, so it probes the entry without adding to it.
  EXPECT_FALSE(flood.addPoints("uid", {AntiFlood::CATEGORY_COMMAND, 0}));
  EXPECT_NEAR(flood.storedPoints("uid", AntiFlood::CATEGORY_COMMAND), 150.9, 1e-9);
  // 151.9 is cut to 151, above 150: the stored fraction counts towards later charges.
  EXPECT_TRUE(flood.addPoints("uid", {AntiFlood::CATEGORY_COMMAND, 1}));
}

TEST_F(AntiFloodTest, ThresholdsPerCategory) {
  struct Case {
    int32_t pluginThreshold;
    uint32_t category;
    int32_t cost;
    bool blocked;
  };
  const Case cases[] = {
      {0, AntiFlood::CATEGORY_PLUGIN, 100, false},  // plugin 0: the command threshold (100)
      {0, AntiFlood::CATEGORY_PLUGIN, 101, true},  {300, AntiFlood::CATEGORY_PLUGIN, 101, false},
      {0, AntiFlood::CATEGORY_IP, 200, false},     {0, AntiFlood::CATEGORY_IP, 201, true},
      {0, AntiFlood::CATEGORY_COMMAND, 101, true}, {0, 7, 1000, false},  // no such category: nothing charged
  };
  for (const Case& c : cases) {
    AntiFlood fresh{[this] { return now; }};
    fresh.configure(5, 100, 200, c.pluginThreshold);
    EXPECT_EQ(fresh.addPoints("k", {c.category, c.cost}), c.blocked) << c.category << " " << c.cost;
  }
  EXPECT_EQ(flood.entryCount(7), 0u);
}

TEST_F(AntiFloodTest, NegativeChargeIsPrunedAtTheNextDecay) {
  flood.configure(5, 150, 250, 0);
  flood.addPoints("joiner", {AntiFlood::CATEGORY_IP, -15});
  EXPECT_DOUBLE_EQ(flood.storedPoints("joiner", AntiFlood::CATEGORY_IP), -15);
  flood.addPoints("busy", {AntiFlood::CATEGORY_IP, 80});
  now += kSecond;
  // One second leaks 5 points: 80 becomes 75, while the entry below zero is removed.
  flood.decayAndPrune(AntiFlood::CATEGORY_IP);
  EXPECT_EQ(flood.entryCount(AntiFlood::CATEGORY_IP), 1u);
  EXPECT_DOUBLE_EQ(flood.storedPoints("busy", AntiFlood::CATEGORY_IP), 75);
  // An idle sender disappears once its points have leaked away.
  now += 15 * kSecond;
  flood.decayAndPrune(AntiFlood::CATEGORY_IP);
  EXPECT_EQ(flood.entryCount(AntiFlood::CATEGORY_IP), 0u);
}

TEST_F(AntiFloodTest, NonPositiveTickRateFallsBackToFive) {
  // The warning text names 0 for the negative rate too.
  for (int32_t rate : {0, -3}) {
    RecordingLogSink log;
    flood.configure(rate, 150, 250, 0);
    EXPECT_EQ(flood.tickRate(), 5);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "tick rate is 0");
    EXPECT_EQ(log.lines[0].level, LOG_WARNING);
    EXPECT_EQ(log.lines[0].channel, "AntiFlood");
  }
}

TEST_F(AntiFloodTest, ReconfigureKeepsEntries) {
  flood.configure(5, 150, 250, 0);
  flood.addPoints("uid", {AntiFlood::CATEGORY_COMMAND, 120});
  flood.configure(5, 100, 250, 0);
  // The 120 points charged earlier meet the new threshold of 100, so even a charge of 0 blocks.
  EXPECT_TRUE(flood.addPoints("uid", {AntiFlood::CATEGORY_COMMAND, 0}));
}

}  // namespace
