// End-to-end, the permission side of the first start of the real kl3server
// on a fresh SQLite database: the stored permission set is brought forward
// (the next start finds nothing to do), and the ServerAdmin privilege key of
// the default server is shown on standard output only.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace fs = std::filesystem;

namespace {

class FirstStartPermissions : public ::testing::Test {
 protected:
  // Starts, waits until running, stops; returns standard output.
  std::string runOnce() {
    ServerProcess server(m_dir.path(), {"default_voice_port=" + std::to_string(freeLoopbackPort(SOCK_DGRAM))});
    EXPECT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    return server.out();
  }

  // The log lines of every start so far that carry the text, from the files
  // whose names end with the suffix.
  std::vector<std::string> logLines(const std::string& text, const std::string& fileSuffix = ".log") {
    return serverLogLines(m_dir.path(), text, fileSuffix);
  }

  // The working set of the default (empty) machine id: the rows without one.
  std::string storedVersion() {
    return sqliteQuery(m_dir.path(),
                       "SELECT value FROM instance_properties WHERE string_id IS NULL AND "
                       "ident = 'serverinstance_permissions_version';");
  }

  TempDir m_dir;
};

TEST_F(FirstStartPermissions, UpgradeStepsAndTheServerAdminKeyThenASilentStart) {
  const std::string out = runOnce();

  const std::vector<std::string> steps = logLines("updated permissions to version ");
  std::vector<std::string> expected;
  for (int n = 1; n <= 19; ++n)
    if (n != 16) expected.push_back("updated permissions to version " + std::to_string(n));
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(steps[i].ends_with(expected[i])) << steps[i];
    EXPECT_NE(steps[i].find("|INFO "), std::string::npos) << steps[i];
    EXPECT_NE(steps[i].find("|SQL "), std::string::npos) << steps[i];
  }
  EXPECT_EQ(storedVersion(), "24\n");

  const std::string rule(66, '-');
  const std::string banner = "\n" + rule + "\n" +
                             "                      I M P O R T A N T                           \n" + rule + "\n" +
                             "      ServerAdmin privilege key created, please use it to gain \n"
                             "      serveradmin rights for your virtualserver. please\n"
                             "      also check the doc/privilegekey_guide.txt for details.\n"
                             "\n"
                             "       token=([A-Za-z0-9+]{40})\n" +
                             rule + "\n\n";
  std::smatch key;
  ASSERT_TRUE(std::regex_search(out, key, std::regex(banner))) << out;
  EXPECT_EQ(logLines("ServerAdmin privilege key created, its token is shown on standard output only", "_1.log").size(),
            1u);
  EXPECT_TRUE(logLines(key[1].str()).empty()) << "the key stays out of every log";

  EXPECT_EQ(runOnce().find("token="), std::string::npos);
  EXPECT_EQ(logLines("updated permissions to version ").size(), expected.size());
  EXPECT_EQ(storedVersion(), "24\n");
}

}  // namespace
