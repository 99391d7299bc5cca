#include <gtest/gtest.h>

#include "common/connection/bandwidthcalculator.h"

namespace {

TEST(BandwidthCalculator, RatesOverRealSampleDistances) {
  BandwidthCalculator calc(61, 10000);
  // Nothing sampled yet: 0, also after an update less than a second later.
  calc.update(10999, 500, 70);
  EXPECT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::RECEIVED), 0.0f);
  EXPECT_EQ(calc.getBytesForTimeSpan(60, BandwidthCalculator::SENT), 0.0f);

  calc.update(11000, 1000, 100);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::RECEIVED), 1000.0f);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::SENT), 100.0f);

  // 1500 ms later: divided by 1500, not 1000.
  calc.update(12500, 4000, 100);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::RECEIVED), 2000.0f);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::SENT), 0.0f);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(2, BandwidthCalculator::RECEIVED), 4000.0f * 1000 / 2500);
}

TEST(BandwidthCalculator, KeepsOnlyTheLastSamples) {
  BandwidthCalculator calc(61, 0);
  for (uint64_t s = 1; s <= 100; ++s) calc.update(s * 1000, s * 10, s * 20);
  // Span 60 reaches back to second 40.
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(60, BandwidthCalculator::RECEIVED), 10.0f);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(60, BandwidthCalculator::SENT), 20.0f);
}

TEST(BandwidthCalculator, RatesAcrossThe32BitWrapOfTimeAndCounters) {
  // Clock and counters far past 2^32 and stepping over a multiple of it.
  const uint64_t wrap = uint64_t{1} << 32;
  const uint64_t start = 5 * wrap - 1500;
  BandwidthCalculator calc(61, start);
  calc.update(start + 1000, 7 * wrap - 100, 3 * wrap - 10);
  calc.update(start + 2000, 7 * wrap + 900, 3 * wrap + 40);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::RECEIVED), 1000.0f);
  EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, BandwidthCalculator::SENT), 50.0f);
}

TEST(BandwidthCalculatorDeathTest, SpanOutsideTheHistory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BandwidthCalculator calc(61, 0);
  EXPECT_EXIT(calc.getBytesForTimeSpan(61, BandwidthCalculator::SENT), ::testing::ExitedWithCode(1), "");
}

}  // namespace
