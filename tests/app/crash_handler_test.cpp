#include "app/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "common/time/steady_clock.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_fakeNowMs = 0;
uint64_t fakeClock() { return g_fakeNowMs; }

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kl3_crashhandler_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }
  int dumpsIn(const fs::path& dir) const {
    int count = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".dmp") ++count;
    return count;
  }
  fs::path m_dir;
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

TEST_F(CrashHandlerTest, CrashBeforeSetUpWritesTheFallbackDumpIntoHome) {
  EXPECT_EXIT(
      {
        setenv("HOME", m_dir.c_str(), 1);
        installTopLevelCrashHandler();
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  ASSERT_EQ(dumpsIn(m_dir), 1);
  EXPECT_EQ(fs::directory_iterator(m_dir)->path().filename().string().rfind("kl3_server-linux64-", 0),
            0u);
}

TEST_F(CrashHandlerTest, CriticalLineWritesDumpOnlyAfterSixtySeconds) {
  struct Case {
    uint64_t elapsedMs;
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
