/*
 * Checks the text form of millisecond durations, including the upper limit with its logged
 * warning, and the layout of the current time string. A recording sink captures log lines, so the
 * tests can demand silence or exactly one warning.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/recording_log_sink.h"
#include "common/text/time_text.h"

namespace {

constexpr uint64_t kSecond = 1000;
constexpr uint64_t kHour = 3600 * kSecond;
constexpr uint64_t kDay = 24 * kHour;
// A year is a flat 365 days; leap days play no part.
constexpr uint64_t kYear = 365 * kDay;

TEST(FormatDuration, Table) {
  // Fractions of a second are cut off, not rounded. 90061000 ms is one day, one hour, one minute
  // and one second.
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {999, "00:00:00"},
      {59999, "00:00:59"},
      {kHour, "01:00:00"},
      {kDay, "1d 00:00:00"},
      {90061000, "1d 01:01:01"},
      {364 * kDay + 23 * kHour + 59 * 60 * kSecond + 59 * kSecond, "364d 23:59:59"},
      {kYear, "1a 0d 00:00:00"},
      {kYear + kDay + 10 * kSecond, "1a 1d 00:00:10"},
      {100 * kYear, "100a 0d 00:00:00"},
      {101 * kYear - 1, "100a 364d 23:59:59"},
  };
  RecordingLogSink sink;
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ms), c.text) << c.ms;
  EXPECT_TRUE(sink.lines.empty());
}

TEST(FormatDuration, BeyondHundredYearsIsOverflow) {
  // 101 years is the first value refused; one millisecond less still formats in the table above.
  for (uint64_t ms : {101 * kYear, ~uint64_t{0}}) {
    // A fresh sink per value keeps the line count at one.
    RecordingLogSink sink;
    EXPECT_EQ(formatDuration(ms), "overflow");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].text, "Your system time seems to be unstable, please fix this");
    EXPECT_EQ(sink.lines[0].level, LOG_WARNING);
    EXPECT_EQ(sink.lines[0].channel, "StringHelp");
    EXPECT_EQ(sink.lines[0].serverId, 0u);
  }
}

TEST(CurrentTimeString, Format) {
  // Same shape as "2024-01-15 10:20:30.123456": digits except at the marks.
  const std::string now = getCurrentTimeString();
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  // Stops on a length mismatch, since the loop indexes both strings together.
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
}

}  // namespace
