// End-to-end: the stored permission set is brought forward at the first
// start of the real kl3server on a fresh SQLite database, and the next start
// finds nothing to do.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// Runs the real server twice in one temporary directory and judges the permission upgrade from
// outside, by the log files and by a value read with the sqlite3 command line tool. The directory
// lives as long as the fixture, so the second start meets the database and the logs of the first.
// Both are read only after runOnce has stopped the server.
class PermissionUpgradeAtStart : public ::testing::Test {
 protected:
  void runOnce() {
    ServerProcess server(m_dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
  }

  // The log lines of every start so far that carry the text.
  std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_dir.path() / "logs")) {
      std::istringstream lines(readWholeFile(entry.path()));
      for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::string storedVersion() {
    const std::string command = "sqlite3 '" + (m_dir.path() / "kl3server.sqlitedb").string() +
                                "' \"SELECT value FROM instance_properties WHERE string_id IS NOT NULL AND "
                                "ident = 'serverinstance_permissions_version';\"";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[64];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  }

  TempDir m_dir;
};

TEST_F(PermissionUpgradeAtStart, FirstStartLogsEachStepNextStartIsSilent) {
  runOnce();
  const std::vector<std::string> steps = logLines("updated permissions to version ");
  std::vector<std::string> expected;
  // Step 16 has no log line of its own, so 18 lines are expected and expected[15] is already
  // version 17.
  for (int n = 1; n <= 19; ++n)
    if (n != 16) expected.push_back("updated permissions to version " + std::to_string(n));
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // Comparing the end of the line keeps version 1 from matching a line about version 11, and
    // going by index pins the order of the steps.
    EXPECT_TRUE(steps[i].ends_with(expected[i])) << steps[i];
    EXPECT_NE(steps[i].find("|INFO "), std::string::npos) << steps[i];
    EXPECT_NE(steps[i].find("|SQL "), std::string::npos) << steps[i];
  }
  // The newline is the one sqlite3 prints after the row.
  EXPECT_EQ(storedVersion(), "24\n");

  runOnce();
  // logLines reads the logs of both starts, so an unchanged count means that the second start
  // added no line.
  EXPECT_EQ(logLines("updated permissions to version ").size(), expected.size());
  EXPECT_EQ(storedVersion(), "24\n");
}

}  // namespace
