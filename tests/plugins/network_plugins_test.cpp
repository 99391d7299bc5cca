// What the PostgreSQL and MariaDB plug-ins answer without a database server:
// their facts, their exports, a settings file that can't be loaded, and a
// server that isn't there.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/common/retry_schedule.h"
#include "plugins/db_services.h"
#include "plugins/plugin_exports.h"
#include "server/db_test_support.h"
#include "support/taken_port.h"

namespace plugintest {
namespace {

// One row of expected answers per plug-in; the parameterised tests below run once for each row.
struct Facts {
  const char* plugin;
  const char* version;
  // Compared as a prefix only, so the reported name may go on after it; the other strings must
  // match in full.
  const char* nameStart;
  const char* shortName;
  const char* defaultIni;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside Facts. Without
// it a failing case would show the struct as raw bytes.
void PrintTo(const Facts& facts, std::ostream* out) { *out << facts.plugin; }

// version() and the version inside the name are checked separately and need not agree: MariaDB
// answers "2" to one and "version 3" in the other.
const Facts kFacts[] = {
    {"kl3db_postgresql", "1", "PostgreSQL plugin, version 1", "postgresql", "kl3db_postgresql.ini"},
    {"kl3db_mariadb", "2", "MariaDB plugin, version 3", "mariadb", "kl3db_mariadb.ini"},
};

// The plug-in log is global, so it is emptied before each test. shutdown() runs after every test,
// including those where init failed or was not called.
class NetworkPluginFacts : public ::testing::TestWithParam<Facts> {
 protected:
  void SetUp() override { g_pluginLog.clear(); }
  void TearDown() override { p.shutdown(); }
  const PluginExports& p = PluginExports::get(GetParam().plugin);
  dbtest::TempDir dir;
};

TEST_P(NetworkPluginFacts, ReportsItsFacts) {
  EXPECT_STREQ(p.version(), GetParam().version);
  EXPECT_EQ(std::string(p.name()).rfind(GetParam().nameStart, 0), 0u) << p.name();
  EXPECT_STREQ(p.shortName(), GetParam().shortName);
  EXPECT_EQ(p.apiVersion(), 3u);
}

// The thirteen of every plug-in, and the session guard that takes the
// server's instance lock on each connection it opens.
TEST_P(NetworkPluginFacts, ExportsTheThirteenFunctionsAndTheSessionGuard) {
  // The whole list is compared, so an additional export fails the test just as a missing one does.
  // Sorting puts the session guard where the comparison expects it.
  std::vector<std::string> expected(plugintest::kPluginExportNames.begin(), plugintest::kPluginExportNames.end());
  expected.push_back("kl3dbplugin_sessionguard");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(plugintest::definedExports(GetParam().plugin), expected);
}

TEST_P(NetworkPluginFacts, SettingsFileThatCannotBeLoaded) {
  const std::string path = (dir.path() / "missing.ini").string();
  EXPECT_EQ(p.init(recordPluginLog, path.c_str()), 2052u);
  // Null and empty mean the default name in the current directory.
  const auto previous = std::filesystem::current_path();
  // The current directory belongs to the whole process. The empty temporary directory keeps a
  // default file lying elsewhere from being found, and the checks up to the restore are EXPECTs so
  // that a failure can't return early and leave the directory changed.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(p.init(recordPluginLog, nullptr), 2052u);
  EXPECT_EQ(p.init(recordPluginLog, ""), 2052u);
  std::filesystem::current_path(previous);
  const std::string defaultLine = std::string("INI file ") + GetParam().defaultIni + " could not be loaded";
  // Exactly three lines at level 1, in call order: the given path in full, then the default name
  // once for null and once for the empty string.
  EXPECT_EQ(g_pluginLog, (std::vector<std::pair<std::string, int32_t>>{
                             {"INI file " + path + " could not be loaded", 1}, {defaultLine, 1}, {defaultLine, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Plugins, NetworkPluginFacts, ::testing::ValuesIn(kFacts),
                         [](const auto& info) { return std::string(info.param.shortName); });

TEST(MariaDbPluginWithoutServer, OneAttemptThenTheLibrarysReason) {
  g_pluginLog.clear();
  const PluginExports& p = PluginExports::get("kl3db_mariadb");
  dbtest::TempDir dir;
  TakenPort closed(false);  // bound, not listening: connections are refused
  // Only port and password are set, so the host, user and database in the expected line are the
  // plug-in's defaults.
  writeSettingsFile(dir.path() / "down.ini",
                    "[config]\nport = " + std::to_string(closed.port()) + "\npassword = secret-x\n");
  // Here init itself tries the server and fails, while the PostgreSQL plug-in below accepts init
  // and fails at connect.
  EXPECT_EQ(p.init(recordPluginLog, (dir.path() / "down.ini").c_str()), 1280u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_EQ(g_pluginLog[0].second, 1);
  // The line names where it tried: an address without its port could be any server.
  EXPECT_EQ(g_pluginLog[0].first.rfind("Could not connect to mariadb server 127.0.0.1:" +
                                           std::to_string(closed.port()) + " (user root, database test): Can't connect",
                                       0),
            0u)
      << g_pluginLog[0].first;
  EXPECT_EQ(g_pluginLog[0].first.find("secret-x"), std::string::npos);
  p.shutdown();
}

TEST(PostgresPluginWithoutServer, ConnectFailsWithALineAndNoSecret) {
  g_pluginLog.clear();
  const PluginExports& p = PluginExports::get("kl3db_postgresql");
  dbtest::TempDir dir;
  TakenPort closed(false);  // bound, not listening: connections are refused
  writeSettingsFile(dir.path() / "down.ini",
                    "[config]\nport = " + std::to_string(closed.port()) + "\npassword = secret-x\n");
  ASSERT_EQ(p.init(recordPluginLog, (dir.path() / "down.ini").c_str()), 0u);  // opens nothing yet
  EXPECT_TRUE(g_pluginLog.empty());
  uint32_t index = 7;
  EXPECT_EQ(p.connect(&index), 1280u);
  // A failed connect leaves the caller's index untouched.
  EXPECT_EQ(index, 7u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_EQ(g_pluginLog[0].first.rfind("make_connection had broken connect ", 0), 0u) << g_pluginLog[0].first;
  EXPECT_EQ(g_pluginLog[0].first.find("secret-x"), std::string::npos);
  p.shutdown();
}

// A clock that moves only when slept on, or by what an attempt costs.
class FakeClock : public kl3plugin::RetryClock {
 public:
  int64_t nowNs() override { return now; }
  // Sleeping until a moment already past must not turn the clock back, hence the maximum.
  void sleepUntilNs(int64_t timeNs) override { now = std::max(now, timeNs); }
  int64_t now = 1'000'000;
};

TEST(RetrySchedule, AttemptsEveryIntervalUntilTheBudgetIsSpent) {
  constexpr int64_t kMs = 1'000'000;
  struct Case {
    const char* what;
    int64_t budgetMs;
    int64_t attemptCostMs;
    int succeedAt;  // 0: never
    std::vector<int64_t> expectedStartsMs;
    bool expectedResult;
  };
  // An attempt may start exactly when the budget ends, as the one at 500 does. In the slow case
  // the attempt begun at 0 ends at 250, past the slot at 100, so the next starts at once; the
  // third ends at 750, beyond 600, and no other follows.
  const std::vector<Case> cases = {
      {"no budget: one attempt", 0, 0, 0, {0}, false},
      {"half a second", 500, 0, 0, {0, 100, 200, 300, 400, 500}, false},
      {"success ends it", 5000, 0, 3, {0, 100, 200}, true},
      {"slow attempts follow at once", 600, 250, 0, {0, 250, 500}, false},
  };
  for (const Case& test : cases) {
    FakeClock clock;
    const int64_t start = clock.now;
    std::vector<int64_t> starts;
    const bool result = kl3plugin::retryEvery(clock, 100 * kMs, test.budgetMs * kMs, [&] {
      // Measured from the clock's nonzero start, so the expected lists can begin at 0.
      starts.push_back((clock.now - start) / kMs);
      clock.now += test.attemptCostMs * kMs;
      // The count already includes this attempt and is at least 1, so a succeedAt of 0 never
      // matches.
      return static_cast<int>(starts.size()) == test.succeedAt;
    });
    EXPECT_EQ(result, test.expectedResult) << test.what;
    EXPECT_EQ(starts, test.expectedStartsMs) << test.what;
  }
}

}  // namespace
}  // namespace plugintest
