/*
 * Exercises a limiter that lets the first few similar log lines through, counts the rest, and
 * reports the count in one closing line. Two tests end the limiter's scope to get that line and
 * then read the recorder; the third calls finish() and goes on using the same limiter.
 */
#include "log/log_repeat_limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_recorder.h"

TEST(LogRepeatLimit, WritesTheFirstLinesThenOneCountLine) {
  LogRecorder recorder;
  {
    LogRepeatLimit limit("duplicate id", LOG_WARNING, "ServerParser", 3, 2);
    for (int i = 0; i < 100000; ++i) limit.log("duplicate id " + std::to_string(i));
    EXPECT_EQ(limit.heldBack(), 99998u);
  }
  // The trailing space keeps the closing line out of this count, since there a quote follows
  // "duplicate id".
  EXPECT_EQ(recorder.count("duplicate id "), 2u);
  LogRecorder::Line line;
  ASSERT_TRUE(recorder.waitFor("99998 more lines like 'duplicate id' were not written", &line));
  EXPECT_EQ(line.level, LOG_WARNING);
  EXPECT_EQ(line.channel, "ServerParser");
}

TEST(LogRepeatLimit, FinishStartsOverAndWritesNothingWhenNothingWasHeldBack) {
  LogRecorder recorder;
  LogRepeatLimit limit("dropped", LOG_WARNING, "Connection", 0, 1);
  limit.log("dropped a");
  limit.finish();
  EXPECT_EQ(recorder.count("1 more"), 0u);
  limit.log("dropped b");
  limit.log("dropped c");
  limit.finish();
  EXPECT_EQ(recorder.count("dropped "), 2u);
  EXPECT_EQ(recorder.count("1 more lines like 'dropped' were not written"), 1u);
}

TEST(LogRepeatLimit, ManyThreadsStillWriteOnlyTheFirstFew) {
  LogRecorder recorder;
  {
    LogRepeatLimit limit("flood", LOG_WARNING, "Test", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&limit] {
        for (int i = 0; i < 2500; ++i) limit.log("flood line");
      });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(recorder.count("flood line"), LogRepeatLimit::kDefaultShown);
  // 4 threads times 2500 calls make 10000 lines; 5 are written, so 9995 are held back.
  EXPECT_EQ(recorder.count("9995 more lines like 'flood' were not written"), 1u);
}
