/*
 * Crashes real child processes and looks at what they leave behind. EXPECT_EXIT runs its block in
 * a child, which installs the handlers and then dies, so the test process keeps its own signal
 * handling, environment and clock. The parent checks how the child ended and then counts or reads
 * the dump files, the one result that outlives it.
 */
#include "app/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/time/steady_clock.h"
#include "log/log.h"
#include "thread/signal_stack.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_fakeNowMs = 0;
uint64_t fakeClock() { return g_fakeNowMs; }

class CrashHandlerTest : public ::testing::Test {
 protected:
  int dumpsIn(const fs::path& dir) const {
    int count = 0;
    // A child that wrote no dump may not have made the folder either, and directory_iterator would
    // throw on a missing one.
    if (!fs::exists(dir)) return 0;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".dmp") ++count;
    return count;
  }
  TempDir m_temp;
  fs::path m_dir = m_temp.path();
};

TEST_F(CrashHandlerTest, SegvWritesDumpIntoCrashdumpsPathAndEndsBySignal) {
  fs::path dumps = m_dir / "crashdumps";
  EXPECT_EXIT(
      {
        installTopLevelCrashHandler();
        setupCrashHandler(dumps.string());
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "kl3server has crashed\\. A crashdump has been generated at .*crashdumps/kl3server_");
  EXPECT_EQ(dumpsIn(dumps), 1);
}

// Recurses until the stack is gone; the frame's buffer is used after the
// call, so the compiler can neither drop it nor turn the call into a jump.
// The endless recursion is the point, so its warning is off here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int overflowStack(int depth) {
  // Takes at least 1 KiB a call, so a stack of 8 MiB is gone within 8192 calls, long before depth
  // could overflow.
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return overflowStack(depth + 1) + frame[(depth + 1) % sizeof frame];
}
#pragma GCC diagnostic pop

// A handler can't run on the stack that has just run out. It needs an alternate signal stack,
// which is set per thread, so one kind of thread passing says nothing about the other.
TEST_F(CrashHandlerTest, AStackOverflowLeavesADumpOnEveryKindOfThread) {
  // The main thread, and a thread the process starts (the query pool, the
  // voice and file-transfer I/O threads and the others all start this way).
  for (const bool onMainThread : {true, false}) {
    SCOPED_TRACE(onMainThread ? "main thread" : "started thread");
    fs::path dumps = m_dir / (onMainThread ? "main" : "started");
    EXPECT_EXIT(
        {
          installTopLevelCrashHandler();
          setupCrashHandler(dumps.string());
          if (onMainThread) {
            overflowStack(0);
          } else {
            // The join keeps the block from finishing before the thread has crashed the process.
            startThread([] { overflowStack(0); }).join();
          }
        },
        ::testing::KilledBySignal(SIGSEGV), "kl3server has crashed\\. A crashdump has been generated at .*/kl3server_");
    // Has to be fatal: on an empty folder the iterator below would be the end iterator, which must
    // not be dereferenced.
    ASSERT_EQ(dumpsIn(dumps), 1);
    const fs::path dump = fs::directory_iterator(dumps)->path();
    std::ifstream file(dump);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("reason: signal 11 (SIGSEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:"), std::string::npos) << text;
  }
}

TEST_F(CrashHandlerTest, CrashBeforeSetUpWritesTheFallbackDumpIntoHome) {
  EXPECT_EXIT(
      {
        setenv("HOME", m_dir.c_str(), 1);
        installTopLevelCrashHandler();
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  ASSERT_EQ(dumpsIn(m_dir), 1);
  EXPECT_EQ(fs::directory_iterator(m_dir)->path().filename().string().rfind("kl3_server-linux64-", 0), 0u);
}

TEST_F(CrashHandlerTest, CriticalLineWritesDumpOnlyAfterSixtySeconds) {
  struct Case {
    uint64_t elapsedMs;
    // Exactly 60000 ms still gives no dump. There the clock, started at 1000, reads 61000, so a
    // check of the bare clock instead of the time elapsed would fail this case.
    int dumps;
  } cases[] = {{59000, 0}, {60000, 0}, {61000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsedMs);
    fs::path dumps = m_dir / std::to_string(c.elapsedMs);
    EXPECT_EXIT(
        {
          g_fakeNowMs = 1000;
          setupCrashHandler(dumps.string());
          setSteadyClockSource(fakeClock);
          installCriticalLogDump();
          g_fakeNowMs = 1000 + c.elapsedMs;
          logMessage("database gone", LOG_CRITICAL, "Test", 0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(dumpsIn(dumps), c.dumps);
  }
}

}  // namespace
