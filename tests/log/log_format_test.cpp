/*
 * Feeds fixed timestamps to formatLogLine and fixed time points to logTimestamp and compares the
 * results character by character. A line is a header of timestamp, level, channel and id, each
 * followed by a bar, then the text with its later lines indented to the header's width.
 */
#include <gtest/gtest.h>

#include "log/log.h"

TEST(LogFormat, HeaderColumnsAndContinuationIndent) {
  const std::string ts = "2026-12-16 05:09:24.000000";
  const std::string line = formatLogLine(ts, "a\nb", LOG_WARNING, "VirtualServerBase", 7);
  const std::string header = ts + "|WARNING |VirtualServerBase|7  |";
  EXPECT_EQ(line, header + "a\n" + std::string(header.size(), ' ') + "b");
  // 26 + 8 + 17 + 3 characters and four bars give 58; with a channel of up to 14 it would be 55.
  EXPECT_EQ(header.size(), 58u);  // a 17-character channel widens the header
}

TEST(LogFormat, EmptyChannelWideIdTrailingFeed) {
  const std::string ts = "2026-12-16 05:09:24.000001";
  EXPECT_EQ(formatLogLine(ts, "", LOG_INFO, "", 0), ts + "|INFO    |              |   |");
  const std::string wide = formatLogLine(ts, "x\n", LOG_ERROR, "SQL", 12345);
  const std::string header = ts + "|ERROR   |SQL           |12345|";
  // The final line feed starts a line of its own, so the indent is written even with nothing after
  // it.
  EXPECT_EQ(wide, header + "x\n" + std::string(header.size(), ' '));
}

TEST(LogFormat, TimestampAlwaysHasSixFractionDigits) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds{1700000000}};
  EXPECT_EQ(logTimestamp(whole), "2023-11-14 22:13:20.000000");
  EXPECT_EQ(logTimestamp(whole + microseconds{42}), "2023-11-14 22:13:20.000042");
}

TEST(LogFormat, OnlyLineFeedsAreIndented) {
  const std::string ts = "2026-12-16 05:09:24.123456";
  const std::string header = ts + "|DEBUG   |Query         |42 |";
  const std::string indent = "\n" + std::string(header.size(), ' ');
  EXPECT_EQ(formatLogLine(ts, "a\r\n\nb\tc", LOG_DEBUG, "Query", 42), header + "a\r" + indent + indent + "b\tc");
}
