// A CRITICAL line ends the process, so these run in death-test children. The
// child records what its sinks and the hook saw and prints the record from the
// hook (the last thing to run before the exit), where the parent matches it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/console_line.h"
#include "log/log.h"

namespace {

// Each EXPECT_EXIT statement runs in a child process with its own copy of these, so what one child
// records is not seen by the next. The expected texts have << right before the first item, which
// needs an empty record at the start.
std::string g_record;
int g_hookCalls = 0;

// Joins the log in the constructor body, once m_name is set, and leaves in the destructor body,
// before the members are destroyed, because the log may call it at any time in between.
class RecordingSink : public LogBase {
 public:
  explicit RecordingSink(std::string name) : m_name(std::move(name)) { joinLog(); }
  ~RecordingSink() override { leaveLog(); }
  void flush() override { g_record += m_name + ".flush "; }
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId, const std::string&,
             const std::string& line) override {
    g_record += m_name + ".write(" + text + "," + std::to_string(logLevelNumber(level)) + "," + channel + "," +
                std::to_string(serverId) + ") ";
    lines.push_back(line);
  }
  std::vector<std::string> lines;

 private:
  std::string m_name;
};

void recordingHook(const std::string& text, const std::string& channel, uint64_t serverId, const std::string& timestamp,
                   const std::string& line) {
  ++g_hookCalls;
  g_record += "hook#" + std::to_string(g_hookCalls) + "(" + text + "," + channel + "," + std::to_string(serverId) + ")";
  // 26 is the length of a timestamp such as 2026-12-16 05:09:24.000000, and the finished line must
  // begin with the same one.
  if (timestamp.size() != 26 || line.find(timestamp) != 0) g_record += " bad timestamp";
  std::fprintf(stderr, "<<%s>>\n", g_record.c_str());
}

class LogCritical : public testing::Test {
 protected:
  void TearDown() override {
    // Hook and level are globals of the log, so a value left here would reach the tests that
    // follow.
    logCriticalHook = nullptr;
    logMaxLevel = LOG_DEVELOP;
  }
};

// Kept on one line so the expected line number is this line.
// clang-format off
void failingAssertion() { KL3_ASSERT(1 + 1 == 3, "Chan", "sum is off"); } const int kAssertionLine = __LINE__;
// clang-format on

}  // namespace

TEST_F(LogCritical, EverySinkWritesThenFlushesInOrderThenTheHookRunsOnce) {
  RecordingSink first("A");
  RecordingSink second("B");
  logCriticalHook = recordingHook;
  // Sink A is flushed before B is written, so a line is out of one sink before the next gets it.
  // The << and >> around the record leave no room for further calls, and hook#2 would show a hook
  // that ran again.
  EXPECT_EXIT(logMessage("down", LOG_CRITICAL, "Chan", 7), testing::ExitedWithCode(1),
              testing::AllOf(testing::HasSubstr("<<A.write(down,0,Chan,7) A.flush "
                                                "B.write(down,0,Chan,7) B.flush hook#1(down,Chan,7)>>"),
                             testing::Not(testing::HasSubstr("hook#2"))));
}

TEST_F(LogCritical, EndsTheProcessWithoutSinksAndEvenWhenTheLevelIsFilteredOut) {
  logCriticalHook = recordingHook;
  EXPECT_EXIT(logMessage("alone", LOG_CRITICAL, "", 0), testing::ExitedWithCode(1),
              testing::HasSubstr("<<hook#1(alone,,0)>>"));

  logCriticalHook = nullptr;
  EXPECT_EXIT(logMessage("no hook", LOG_CRITICAL, "", 0), testing::ExitedWithCode(1), "");

  // CRITICAL is number 0, so a maximum of -1 lies below it and would drop the line if CRITICAL
  // were filtered like the rest.
  logMaxLevel = logLevelFromNumber(-1);
  EXPECT_EXIT(logMessage("filtered", LOG_CRITICAL, "", 0), testing::ExitedWithCode(1), "");
}

TEST_F(LogCritical, TheLineReachesStandardErrorOnceAsOneLineEvenWhenFilteredOut) {
  // No sink, no hook: standard error holds only what logMessage wrote itself.
  logMaxLevel = logLevelFromNumber(-1);
  // MatchesRegex must cover the whole output, so a second copy of the line or an unfolded line
  // feed fails it.
  EXPECT_EXIT(logMessage("no database file\nin /srv/sql/", LOG_CRITICAL, "Chan", 3), testing::ExitedWithCode(1),
              testing::MatchesRegex("[0-9-]+ [0-9:.]+\\|CRITICAL\\|Chan +\\|3  \\|"
                                    "no database file in /srv/sql/\n"));
}

TEST(LogConsoleLine, FoldsLineBreaksAndTheirIndentIntoOneBlank) {
  struct Case {
    const char* text;
    const char* ending;
  };
  const Case cases[] = {
      {"plain", "|plain\n"},
      {"first\nsecond", "|first second\n"},
      {"first\r\nsecond\n", "|first second \n"},
      {"", "|\n"},
  };
  for (const Case& c : cases) {
    const std::string line = consoleLogLine(c.text, LOG_CRITICAL, "Ch", 0);
    EXPECT_THAT(line, testing::EndsWith(c.ending)) << c.text;
    // The only line feed allowed is the final one; a line feed that ended the text has become a
    // blank before it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.text;
    EXPECT_THAT(line, testing::HasSubstr("|CRITICAL|Ch            |   |")) << c.text;
  }
}

TEST_F(LogCritical, FailedAssertionLogsConditionPlaceAndMessage) {
  RecordingSink sink("S");
  logCriticalHook = recordingHook;
  const std::string text = std::string("Assertion \"1 + 1 == 3\" failed at ") + __FILE__ + ":" +
                           std::to_string(kAssertionLine) + "; sum is off";
  EXPECT_EXIT(failingAssertion(), testing::ExitedWithCode(1),
              testing::HasSubstr("<<S.write(" + text + ",0,Chan,0) S.flush hook#1(" + text + ",Chan,0)>>"));
}

TEST(LogLevels, LinesAboveTheMaximumAreDroppedAndTheCallReturns) {
  RecordingSink sink("S");
  logMessage("kept", LOG_DEVELOP, "C", 1);
  logMessage("dropped", logLevelFromNumber(logLevelNumber(LOG_DEVELOP) + 1), "C", 1);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_THAT(sink.lines[0], testing::EndsWith("|DEVELOP |C             |1  |kept"));
}

TEST(LogLevels, NamesAndOutOfRangeLevels) {
  const char* names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
  for (int32_t number = 0; number < 6; ++number) EXPECT_EQ(logLevelName(logLevelFromNumber(number)), names[number]);
  EXPECT_EQ(logLevelName(logLevelFromNumber(-1)), "UNKNOWN");
  EXPECT_EQ(logLevelName(logLevelFromNumber(6)), "UNKNOWN");
}

TEST(LogSinks, RegistrationOrderAndRemovalOnDestruction) {
  // Other sinks may already be registered in this process, so the counts are relative.
  const size_t before = registeredLogSinks().size();
  auto a = std::make_unique<RecordingSink>("A");
  RecordingSink b("B");
  auto c = std::make_unique<RecordingSink>("C");
  a.reset();  // leaving from the front keeps the others' order
  std::vector<LogBase*> sinks = registeredLogSinks();
  ASSERT_EQ(sinks.size(), before + 2);
  EXPECT_EQ(sinks[sinks.size() - 2], &b);
  EXPECT_EQ(sinks.back(), c.get());
  c.reset();
  EXPECT_EQ(registeredLogSinks().back(), &b);
}

// A sink that counts its lines and fails loudly on one that comes before it
// joined or after it left.
class CountingSink : public LogBase {
 public:
  // The flag is set before joining because another thread can deliver a line as soon as joinLog
  // has the sink listed; the other order could abort on a proper line.
  CountingSink() {
    m_Whole.store(true);
    joinLog();
  }
  ~CountingSink() override {
    // leaveLog comes first: a call that is still on its way once it has returned finds the flag
    // cleared and aborts.
    leaveLog();
    m_Whole.store(false);
  }
  void flush() override {}
  // Goes through write so that walks with forEachLogSink are checked by the same flag.
  void closeServerLog(uint64_t) override { write("", LOG_INFO, "", 0, "", ""); }
  void write(const std::string&, LogLevel, const std::string&, uint64_t, const std::string&,
             const std::string&) override {
    if (!m_Whole.load()) std::abort();
    m_Lines.fetch_add(1);
  }
  uint64_t lines() const { return m_Lines.load(); }

 private:
  std::atomic<bool> m_Whole{false};
  std::atomic<uint64_t> m_Lines{0};
};

// Sinks join and leave on some threads while others log and walk the sinks:
// every line reaches the sinks that are whole, and none reaches one that is
// not (the sanitizers watch the registry itself).
TEST(LogSinks, SinksJoinAndLeaveWhileOtherThreadsLog) {
  // This test has no fixture whose TearDown would put the level back.
  const LogLevel kept = logMaxLevel;
  logMaxLevel = LOG_DEVELOP;
  CountingSink steady;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load()) logMessage("busy", LOG_DEVELOP, "Test", 0);
    });
  }
  threads.emplace_back([&stop] {
    while (!stop.load()) forEachLogSink([](LogBase& sink) { sink.closeServerLog(7); });
  });
  std::vector<std::thread> churners;
  for (int i = 0; i < 2; ++i) {
    churners.emplace_back([] {
      for (int round = 0; round < 300; ++round) {
        auto sink = std::make_unique<CountingSink>();
        CountingSink onStack;
        // The heap sink joined first and leaves first, while the later one on the stack is still
        // listed, so removal is not always from the end.
        sink.reset();
      }
    });
  }
  // The churners end by themselves after 300 rounds; stopping the loggers sooner would leave the
  // last joins and leaves without traffic.
  for (std::thread& churner : churners) churner.join();
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  logMaxLevel = kept;
  // Read after all the threads are joined, so that nothing but the next line can change the count.
  const uint64_t before = steady.lines();
  logMessage("last", LOG_DEVELOP, "Test", 0);
  EXPECT_EQ(steady.lines(), before + 1);
  EXPECT_GT(before, 0u);
}
