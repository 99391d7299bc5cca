// End-to-end: what an administrator meets around the start of the real
// kl3server: --help and --version, the pid file, a second instance on the
// same database, the credentials after a failed first start, the log
// folder, the SSH host key, a read-only database and a stop during the start.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/settings_file.h"
#include "query_line.h"
#include "server/host/version.h"
#include "server_process.h"
#include "support/taken_port.h"

namespace fs = std::filesystem;

namespace {

const std::string kOk = "error id=0 msg=ok\n\r";

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// What the server left in its folder besides what the test made there.
std::vector<std::string> madeByTheServer(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "sql" && name != "stdout.txt" && name != "stderr.txt") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Kl3ServerAdminStart, HelpAndVersionPrintAndStartNothing) {
  const struct {
    std::vector<std::string> args;
    std::function<bool(const std::string&)> printed;
  } cases[] = {
      {{"--version"}, [](const std::string& out) { return out == getServerVersionLine() + "\n"; }},
      {{"logpath=elsewhere", "--version"}, [](const std::string& out) { return out == getServerVersionLine() + "\n"; }},
      // The start parameter and the bare word ask for the same.
      {{"version=1"}, [](const std::string& out) { return out == getServerVersionLine() + "\n"; }},
      {{"version"}, [](const std::string& out) { return out == getServerVersionLine() + "\n"; }},
      {{"--help"},
       [](const std::string& out) {
         return out.rfind("Usage: kl3server [name=value ...]\n", 0) == 0 &&
                out.find("\n  query_port=10011\n") != std::string::npos &&
                out.find("\n  dbplugin=kl3db_sqlite3\n") != std::string::npos &&
                out.find("daemon=1 is refused") != std::string::npos &&
                out.find("SIGHUP reopens the log files") != std::string::npos;
       }},
      {{"-h", "--version"}, [](const std::string& out) { return out.rfind("Usage: kl3server", 0) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    ServerProcess server(dir.path(), c.args);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExitCode(), 0);
    EXPECT_TRUE(c.printed(server.out())) << server.out();
    EXPECT_EQ(server.err(), "");
    // No log folder, no database, no key, no port.
    EXPECT_EQ(madeByTheServer(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(tcpPortAccepts(server.queryPort()));
  }
}

// A second kl3server on the same database (and pid file) is refused before it
// writes anything; the first one's pid file keeps its pid until it stops.
TEST(Kl3ServerAdminStart, ASecondInstanceIsRefusedAndThePidFileStaysTheFirstOnes) {
  TempDir dir;
  const fs::path pidFile = dir.path() / "kl3.pid";
  ServerProcess first(dir.path(), {"pid_file=" + pidFile.string()});
  ASSERT_TRUE(first.waitUntilRunning()) << first.err();
  const std::string firstPid = std::to_string(first.pid()) + "\n";
  EXPECT_EQ(readWholeFile(pidFile), firstPid);

  TempDir other;
  writeSettingsFile(other.path() / "sqlite.ini", sqlitePluginSettings(sqliteDatabaseFile(dir.path())));
  // Its own ports: the database is what the two share.
  ServerProcess second(other.path(),
                       {"pid_file=" + pidFile.string(), "dbpluginparameter=" + (other.path() / "sqlite.ini").string()});
  EXPECT_EQ(second.waitForExitCode(), 1) << second.err();
  const std::string err = second.err();
  EXPECT_EQ(lineCount(err), 1u) << err;
  EXPECT_NE(
      err.find("|ERROR   |ServerLibPriv |   |Server() the database " + (dir.path() / "kl3server.sqlitedb").string() +
               " is in use by another kl3server: " + "kl3server pid " + std::to_string(first.pid()) + " on host "),
      std::string::npos)
      << err;
  EXPECT_EQ(readWholeFile(pidFile), firstPid);
  EXPECT_FALSE(fs::exists(other.path() / "kl3server.sqlitedb"));

  // The first one still serves, and its stop removes its pid file.
  QueryLine query(first.queryPort());
  EXPECT_NE(query.command("version").find(kOk), std::string::npos);
  EXPECT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  EXPECT_FALSE(fs::exists(pidFile));

  // With the first one gone the database is free again.
  ServerProcess third(other.path(), {"dbpluginparameter=" + (other.path() / "sqlite.ini").string()});
  ASSERT_TRUE(third.waitUntilRunning()) << third.err();
  EXPECT_EQ(third.stopWith(SIGTERM), 0) << third.err();
}

// A first start that fails shows no credentials, makes no server and writes
// no pid file; the next start that succeeds makes and shows them (the
// default server's ServerAdmin key too), and they work.
TEST(Kl3ServerAdminStart, AFailedFirstStartLeavesTheCredentialsToTheNext) {
  TempDir dir;
  {
    TakenPort taken;
    ServerProcess failing(dir.path(), {"pid_file=kl3.pid", "query_port=" + std::to_string(taken.port())});
    EXPECT_EQ(failing.waitForExitCode(), 1) << failing.err();
    EXPECT_EQ(failing.err().find("Server Query Admin Account"), std::string::npos) << failing.err();
    EXPECT_EQ(failing.out().find("token="), std::string::npos) << failing.out();
    EXPECT_NE(failing.err().find("bind failed on 127.0.0.1:" + std::to_string(taken.port())), std::string::npos)
        << failing.err();
    EXPECT_FALSE(fs::exists(dir.path() / "kl3.pid"));
    ASSERT_TRUE(fs::exists(dir.path() / "kl3server.sqlitedb")) << "the database was made";
  }
  ServerProcess next(dir.path(), {});
  const std::string password = next.waitForAdminPassword();
  ASSERT_FALSE(password.empty()) << next.err();
  EXPECT_NE(next.err().find("Server Query Admin Account created"), std::string::npos) << next.err();
  ASSERT_TRUE(next.waitUntilRunning()) << next.err();
  std::smatch token;
  const std::string notice = next.err();
  ASSERT_TRUE(std::regex_search(notice, token, std::regex("Token:      ([A-Za-z0-9+]{40})\n"))) << notice;
  EXPECT_NE(next.out().find("token=" + token[1].str()), std::string::npos) << next.out();
  QueryLine query(next.queryPort());
  EXPECT_EQ(query.command("login serveradmin " + password), kOk);
  EXPECT_EQ(query.command("use sid=1"), kOk);
  EXPECT_NE(query.command("privilegekeylist").find("token=" + token[1].str()), std::string::npos);
  EXPECT_EQ(next.stopWith(SIGTERM), 0) << next.err();
  // Shown once: the start after shows nothing.
  ServerProcess after(dir.path(), {});
  ASSERT_TRUE(after.waitUntilRunning()) << after.err();
  EXPECT_EQ(after.err().find("Server Query Admin Account"), std::string::npos) << after.err();
  EXPECT_EQ(after.stopWith(SIGTERM), 0);
}

// The log folder is made with its parents; one that cannot be made or
// written stops the start with one line naming it.
TEST(Kl3ServerAdminStart, TheLogFolderIsMadeOrTheStartSaysWhyNot) {
  {
    TempDir dir;
    ServerProcess server(dir.path(), {"logpath=deep/er/logs"});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    EXPECT_FALSE(fs::is_empty(dir.path() / "deep" / "er" / "logs"));
  }
  const struct {
    const char* name;
    std::string logpath;
    std::string reason;
  } cases[] = {
      {"a file where the folder should be", "blocker/logs",
       "Failed to create \"blocker/logs\" directory: Not a directory (start parameter logpath)"},
      {"a folder nobody may write", "/proc", "Log folder \"/proc\" cannot be written: /proc/kl3server_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "blocker") << "a file";
    ServerProcess server(dir.path(), {"logpath=" + c.logpath, "pid_file=kl3.pid"});
    EXPECT_EQ(server.waitForExitCode(), 1) << server.err();
    const std::string err = server.err();
    EXPECT_EQ(lineCount(err), 1u) << err;
    EXPECT_NE(err.find("|ERROR   |ServerLibPriv |   |" + c.reason), std::string::npos) << err;
    EXPECT_EQ(server.out().find("Logging to file started"), std::string::npos) << server.out();
    EXPECT_FALSE(fs::exists(dir.path() / "kl3server.sqlitedb"));
    EXPECT_FALSE(fs::exists(dir.path() / "kl3.pid"));
  }
}

// A host key the SSH library cannot use keeps SSH off with one line naming
// the file; the other protocols run.
TEST(Kl3ServerAdminStart, AnUnusableSshHostKeyKeepsSshOffAndSaysWhy) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"empty", [](const fs::path& key) { std::ofstream(key).flush(); }, "the file is empty"},
      {"not a key", [](const fs::path& key) { std::ofstream(key) << "-----BEGIN NOTHING-----\nxyz\n"; },
       "it holds no private key libssh can read"},
      {"a folder", [](const fs::path& key) { fs::create_directory(key); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path key = dir.path() / "host_key";
    c.make(key);
    ServerProcess server(dir.path(), {"query_ssh_rsa_host_key=" + key.string()});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    const std::string line =
        "unable to load QUERY_SSH_RSA_HOST_KEY ('" + key.string() + "'): " + c.reason + "; ssh query stays off\n";
    EXPECT_NE(server.err().find("|ERROR   |              |   |" + line), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find(line), server.err().rfind(line)) << server.err();
    EXPECT_FALSE(tcpPortAccepts(server.sshPort()));
    EXPECT_TRUE(tcpPortAccepts(server.queryPort()));
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    // The file is left as it was: never replaced.
    EXPECT_EQ(fs::is_directory(key), std::string(c.name) == "a folder");
  }
}

// The first key is written under another name and renamed when complete.
// A start killed while it makes the key leaves no file beside it (no empty
// temporary one either); the next start makes the key, and nothing else.
TEST(Kl3ServerAdminStart, ANewSshHostKeyLeavesNoOtherFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "keys");
  const fs::path key = dir.path() / "keys" / "host_key";
  auto keyFolder = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "keys")) names.push_back(entry.path().filename());
    return names;
  };
  {
    ServerProcess killed(dir.path(), {"query_ssh_rsa_host_key=" + key.string()});
    ASSERT_TRUE(ServerProcess::waitFor([&] {
      return serverLogs(dir.path()).find("creating QUERY_SSH_RSA_HOST_KEY file: " + key.string()) != std::string::npos;
    })) << killed.err();
    kill(killed.pid(), SIGKILL);
    killed.waitForExit();
    const std::vector<std::string> left = keyFolder();
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"host_key"}) << ::testing::PrintToString(left);
  }
  ServerProcess server(dir.path(), {"query_ssh_rsa_host_key=" + key.string()});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  EXPECT_TRUE(tcpPortAccepts(server.sshPort()));
  EXPECT_EQ(server.stopWith(SIGTERM), 0);
  EXPECT_EQ(keyFolder(), std::vector<std::string>{"host_key"});
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The database file of another account, readable but not writable: the start
// is refused with one line naming the file and why, before anything else.
TEST(Kl3ServerAdminStart, ADatabaseThatCannotBeWrittenRefusesTheStart) {
  TempDir dir;
  {
    ServerProcess first(dir.path(), {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    ASSERT_EQ(first.stopWith(SIGTERM), 0);
  }
  const fs::path database = fs::canonical(dir.path() / "kl3server.sqlitedb");
  fs::permissions(database,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The server runs as another account (nobody), which may use the folder
  // but only read the database, as the database's owner left it.
  fs::remove_all(dir.path() / "logs");
  fs::permissions(dir.path(), fs::perms::all);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--"};
  const std::string before = sqliteQuery(dir.path(), "SELECT COUNT(*) FROM instance_properties;");
  ServerProcess refused(dir.path(), {"query_ssh_rsa_host_key=nobody_key"}, {}, {}, "kl3server", asNobody);
  EXPECT_EQ(refused.waitForExitCode(), 1) << refused.err();
  const std::string err = refused.err();
  EXPECT_EQ(lineCount(err), 1u) << err;
  EXPECT_NE(err.find("the database file " + database.string() + " cannot be written: Permission denied"),
            std::string::npos)
      << err;
  EXPECT_EQ(sqliteQuery(dir.path(), "SELECT COUNT(*) FROM instance_properties;"), before);
}

// A stop signal while the start waits for a database server that does not
// answer is honoured at once, not when the wait gives up an hour later.
TEST(Kl3ServerAdminStart, AStopSignalEndsAStartThatWaitsForTheDatabase) {
  TempDir dir;
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);  // nothing listens there
  writeSettingsFile(dir.path() / "maria.ini",
                    "[config]\nport = " + std::to_string(port) + "\nwait_until_ready = 3600\n");
  ServerProcess server(dir.path(), {"dbplugin=kl3db_mariadb", "dbsqlcreatepath=create_mariadb/",
                                    "dbpluginparameter=" + (dir.path() / "maria.ini").string(), "pid_file=kl3.pid"});
  ASSERT_TRUE(server.waitForStdout("Logging to file started")) << server.err();
  // Still waiting for the database: nothing answers as MariaDB there.
  EXPECT_EQ(server.out().find("Server running"), std::string::npos);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  EXPECT_FALSE(fs::exists(dir.path() / "kl3.pid"));
}

}  // namespace
