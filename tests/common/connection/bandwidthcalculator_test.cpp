#include <gtest/gtest.h>

#include <array>

#include "common/connection/bandwidthcalculator.h"

namespace {

constexpr uint32_t kKinds = 3;
using Counts = std::array<uint64_t, kKinds>;

// The same traffic for every kind, scaled by kind + 1, so a rate read from
// the wrong kind's or direction's column shows.
void updateScaled(BandwidthCalculator& calc, uint64_t nowMs, uint64_t received, uint64_t sent) {
  Counts bytesReceived{}, bytesSent{};
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    bytesReceived[kind] = received * (kind + 1);
    bytesSent[kind] = sent * (kind + 1);
  }
  calc.update(nowMs, bytesReceived, bytesSent);
}

void expectScaledRates(const BandwidthCalculator& calc, uint32_t timeSpan, float received, float sent) {
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(timeSpan, kind, BandwidthCalculator::RECEIVED), received * (kind + 1));
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(timeSpan, kind, BandwidthCalculator::SENT), sent * (kind + 1));
  }
}

TEST(BandwidthCalculator, RatesOverRealSampleDistances) {
  BandwidthCalculator calc(kKinds, 61, 10000);
  // Nothing sampled yet: 0, also after an update less than a second later.
  updateScaled(calc, 10999, 500, 70);
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    EXPECT_EQ(calc.getBytesForTimeSpan(1, kind, BandwidthCalculator::RECEIVED), 0.0f);
    EXPECT_EQ(calc.getBytesForTimeSpan(60, kind, BandwidthCalculator::SENT), 0.0f);
  }

  updateScaled(calc, 11000, 1000, 100);
  expectScaledRates(calc, 1, 1000.0f, 100.0f);

  // 1500 ms later: divided by 1500, not 1000.
  updateScaled(calc, 12500, 4000, 100);
  expectScaledRates(calc, 1, 2000.0f, 0.0f);
  expectScaledRates(calc, 2, 4000.0f * 1000 / 2500, 100.0f * 1000 / 2500);
}

TEST(BandwidthCalculator, KeepsOnlyTheLastSamples) {
  BandwidthCalculator calc(kKinds, 61, 0);
  for (uint64_t s = 1; s <= 100; ++s) updateScaled(calc, s * 1000, s * 10, s * 20);
  // Span 60 reaches back to second 40.
  expectScaledRates(calc, 60, 10.0f, 20.0f);
}

TEST(BandwidthCalculator, RatesAcrossThe32BitWrapOfTimeAndCounters) {
  // Clock and counters far past 2^32 and stepping over a multiple of it.
  const uint64_t wrap = uint64_t{1} << 32;
  const uint64_t start = 5 * wrap - 1500;
  BandwidthCalculator calc(kKinds, 61, start);
  calc.update(start + 1000, Counts{7 * wrap - 100, 2 * wrap - 1, 9 * wrap - 5}, Counts{3 * wrap - 10, 0, wrap - 1});
  calc.update(start + 2000, Counts{7 * wrap + 900, 2 * wrap + 1, 9 * wrap + 5}, Counts{3 * wrap + 40, 0, wrap});
  const float expected[kKinds][2] = {{1000.0f, 50.0f}, {2.0f, 0.0f}, {10.0f, 1.0f}};
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, kind, BandwidthCalculator::RECEIVED), expected[kind][0]);
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, kind, BandwidthCalculator::SENT), expected[kind][1]);
  }
}

// Steps of up to 64 KiB a second are kept in half the room; a larger step
// (or a long gap) widens the history without changing a rate, also of the
// steps taken before it.
TEST(BandwidthCalculator, WideStepsKeepEveryRate) {
  const struct {
    const char* name;
    uint64_t gapMs;       // of the third step
    uint64_t thirdBytes;  // received per kind unit in the third step
    bool widened;
  } cases[] = {
      {"small steps stay narrow", 1000, 65535, false},
      {"a large step", 1000, 65536, true},
      {"a long gap", 65536, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthCalculator calc(1, 61, 0);
    const size_t narrowBytes = calc.heldBytes();
    Counts counts{};
    auto step = [&](uint64_t nowMs, uint64_t received) {
      counts[0] += received;
      const std::array<uint64_t, 1> r{counts[0]}, s{counts[0] / 2};
      calc.update(nowMs, r, s);
    };
    step(1000, 3000);
    step(2000, 5000);
    step(2000 + c.gapMs, c.thirdBytes);
    EXPECT_EQ(calc.heldBytes() > narrowBytes, c.widened);
    const float gapSeconds = static_cast<float>(c.gapMs) / 1000.0f;
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(1, 0, BandwidthCalculator::RECEIVED),
                    static_cast<float>(c.thirdBytes) / gapSeconds);
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(2, 0, BandwidthCalculator::RECEIVED),
                    static_cast<float>(5000 + c.thirdBytes) / (1.0f + gapSeconds));
    EXPECT_FLOAT_EQ(calc.getBytesForTimeSpan(60, 0, BandwidthCalculator::SENT),
                    static_cast<float>((8000 + c.thirdBytes) / 2) / (2.0f + gapSeconds));
  }
}

// A minute of history for three kinds fits in under a KiB while the steps
// are small: every connection keeps one.
TEST(BandwidthCalculator, AMinuteOfSmallStepsTakesUnderAKiB) {
  BandwidthCalculator calc(kKinds, 61, 0);
  for (uint64_t s = 1; s <= 100; ++s) updateScaled(calc, s * 1000, s * 300, s * 200);
  EXPECT_LT(calc.heldBytes(), 1024u);
  expectScaledRates(calc, 60, 300.0f, 200.0f);
}

TEST(BandwidthCalculatorDeathTest, SpanOrKindOutsideTheHistory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BandwidthCalculator calc(kKinds, 61, 0);
  const struct {
    uint32_t timeSpan;
    uint32_t kind;
  } cases[] = {{61, 0}, {0, 0}, {1, kKinds}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "span " << c.timeSpan << " kind " << c.kind);
    EXPECT_EXIT(calc.getBytesForTimeSpan(c.timeSpan, c.kind, BandwidthCalculator::SENT), ::testing::ExitedWithCode(1),
                "");
  }
}

}  // namespace
