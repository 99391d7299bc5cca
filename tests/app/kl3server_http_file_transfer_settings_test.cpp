// End-to-end: the real kl3server with an external HTTP file service instead
// of its own file-transfer port, and the monthly clean-up at start.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include "query_line.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

const char* const kOk = "error id=0 msg=ok\n\r";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

const std::string kGoodSettings =
    "[settings]\n"
    "api url = https://files.example.test/api\n"
    "token duration seconds = 3600\n"
    "key name = key-1\n"
    "key value = c2VjcmV0LWtleQ==\n"
    "[default]\n"
    "max file size = 1048576\n";

// Starts the server once so the database exists, then stores a monthly
// timestamp of 2 January 1970 in the working row (the row of the defaults
// stays 0): the next start sees an older month.
void prepareOlderMonth(const fs::path& dir) {
  {
    ServerProcess first(dir, {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  sqliteQuery(dir, "UPDATE instance_properties SET value = '86400' WHERE ident = 'serverinstance_monthly_timestamp' "
         "AND value <> '0';");
  ASSERT_EQ(sqliteQuery(dir, "SELECT count(*) FROM instance_properties WHERE value = '86400';"), "1\n");
  fs::remove_all(dir / "logs");
}

TEST(Kl3ServerHttpFileTransfer, ReadableSettingsOpenNoPortAndAnnounceTheCapability) {
  TempDir dir;
  writeFile(dir.path() / "http_ft.ini", kGoodSettings);
  ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  const std::string password = server.waitForAdminPassword();
  ASSERT_FALSE(password.empty()) << server.err();

  QueryLine query(server.queryPort());
  ASSERT_EQ(query.command("login serveradmin " + password), kOk);
  ASSERT_EQ(query.command("use 1"), kOk);
  const std::string info = query.command("serverinfo");
  std::smatch capabilities;
  ASSERT_TRUE(std::regex_search(info, capabilities, std::regex("virtualserver_capability_extensions=(\\S*)"))) << info;
  EXPECT_TRUE(capabilities[1].str().ends_with("HTTPFT")) << capabilities[1];

  // The query port answers, so start-up is over: the file-transfer port was never opened.
  EXPECT_FALSE(tcpPortAccepts(server.fileTransferPort()));
  EXPECT_EQ(serverLogs(dir.path()).find("|FileManager"), std::string::npos) << serverLogs(dir.path());
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

TEST(Kl3ServerHttpFileTransfer, BadOrMissingSettingsFailTheStart) {
  const struct {
    const char* what;
    std::string contents;  // empty: the file does not exist
    std::string readerLine;
  } cases[] = {
      {"missing file", "", "No such node (settings.api url)"},
      {"value below -1", kGoodSettings + "channel store = -2\n",
       "invalid value (key: default.channel store) (Value: \"-2\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.contents.empty()) writeFile(dir.path() / "http_ft.ini", c.contents);
    ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
    const int status = server.waitForExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string logs = serverLogs(dir.path());
    const size_t reader = logs.find("|HttpFtSettings|");
    const size_t manager = logs.find("Could not read http file transfer settings");
    ASSERT_NE(reader, std::string::npos) << logs;
    ASSERT_NE(manager, std::string::npos) << logs;
    EXPECT_LT(reader, manager);
    EXPECT_NE(logs.find(c.readerLine, reader), std::string::npos) << logs;
  }
}

TEST(Kl3ServerHttpFileTransfer, AnOlderStoredMonthRunsTheMonthlyCleanUpOnce) {
  TempDir dir;
  prepareOlderMonth(dir.path());
  {
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_TRUE(ServerProcess::waitFor(
        [&] { return serverLogs(dir.path()).find("executing monthly interval") != std::string::npos; }))
        << serverLogs(dir.path());
    ASSERT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
  // The month is now the current one: the next start has nothing to do.
  fs::remove_all(dir.path() / "logs");
  ServerProcess again(dir.path(), {});
  ASSERT_TRUE(again.waitUntilRunning()) << again.err();
  ASSERT_EQ(again.stopWith(SIGTERM), 0) << again.err();
  EXPECT_EQ(serverLogs(dir.path()).find("executing monthly interval"), std::string::npos) << serverLogs(dir.path());
}

TEST(Kl3ServerHttpFileTransfer, WithTheHttpServiceAnOlderMonthOnlyMovesTheTimestamp) {
  TempDir dir;
  prepareOlderMonth(dir.path());
  writeFile(dir.path() / "http_ft.ini", kGoodSettings);
  ServerProcess server(dir.path(), {"http_file_transfer_settings_file=http_ft.ini"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  ASSERT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  EXPECT_EQ(serverLogs(dir.path()).find("executing monthly interval"), std::string::npos) << serverLogs(dir.path());
  const std::string stored =
      sqliteQuery(dir.path(), "SELECT value FROM instance_properties WHERE ident = 'serverinstance_monthly_timestamp';");
  EXPECT_EQ(stored.find("86400\n"), std::string::npos) << stored;
}

}  // namespace
