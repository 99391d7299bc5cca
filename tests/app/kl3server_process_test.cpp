// End-to-end: the real kl3server in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include "server/host/version.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// Starts the real kl3server as a child process in a temporary directory and judges it by what
// shows outside: its output, its exit status or ending signal, and the files it leaves. The tests
// cover start and stop, the modes of the database files, command line and ini parameters, and
// crash dumps. Logs and dumps are read after the process has ended, so that its last lines are in
// them, while the pid file and the database side files are looked at during the run.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  // directory_iterator throws on a missing folder; returning an empty list instead lets the
  // callers' size and text checks report the failure.
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// The files are joined in the unspecified order of the directory listing, so the result suits a
// search for a text but not a check of order across files.
std::string logsIn(const fs::path& dir) {
  std::string all;
  for (const auto& file : filesIn(dir)) all += readWholeFile(file);
  return all;
}

// The log lines from "Received signal" on, without their time stamps and
// with the signal number taken out: what a stop did, in order.
std::vector<std::string> stopLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  bool stopping = false;
  for (std::string line; std::getline(in, line);) {
    const size_t header = line.find('|');
    // Cutting at the first '|' drops the time stamp but keeps the level and what follows; a line
    // without a bar is kept whole.
    std::string rest = header == std::string::npos ? line : line.substr(header);
    if (rest.find("|Received signal ") != std::string::npos) {
      // Set before the push below, so the signal line itself is the first one kept, and never
      // reset, so the rest of the log follows it.
      stopping = true;
      // SIGTERM is 15 and SIGINT is 2; with both written as N the two runs can be compared line by
      // line.
      rest = std::regex_replace(rest, std::regex("signal [0-9]+"), "signal N");
    }
    if (stopping) lines.push_back(rest);
  }
  return lines;
}

TEST(Kl3ServerProcess, StartsPrintsItsLinesWritesPidFileAndStopsOnSignals) {
  std::vector<std::string> termStopLines;
  // SIGTERM has to come first: its lines become the yardstick for the SIGINT round, while in its
  // own round the final comparison holds by itself.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    ServerProcess server(dir.path(), {"pid_file=server.pid"});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();

    EXPECT_EQ(server.out().rfind(getServerVersionLine() + "\n", 0), 0u) << server.out();
    EXPECT_NE(server.out().find("\n\nLogging to file started (no console logging)\n"), std::string::npos);
    // Read while the server is still up, since the stop below takes the file away.
    EXPECT_EQ(readWholeFile(dir.path() / "server.pid"), std::to_string(server.pid()) + "\n");

    EXPECT_NE(server.out().find("\nServer running (pid " + std::to_string(server.pid()) +
                                "); stop it with SIGINT or SIGTERM, reload with SIGHUP\n"),
              std::string::npos)
        << server.out();

    // The instance's file, beside the default virtual server's.
    std::vector<fs::path> logs;
    for (const fs::path& file : filesIn(dir.path() / "logs"))
      if (file.filename().string().ends_with("_0.log")) logs.push_back(file);
    ASSERT_EQ(logs.size(), 1u);
    // regex_match has to cover the whole name, so anything before or after the time stamp pattern
    // fails.
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                 std::regex(R"(kl3server_\d{4}-\d{2}-\d{2}__\d{2}_\d{2}_\d{2}\.\d{6}_0\.log)")))
        << logs[0];

    EXPECT_EQ(server.stopWith(signal), 0) << server.err();
    std::string log = readWholeFile(logs[0]);
    EXPECT_NE(log.find(getServerVersionLine()), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "server.pid")) << "a clean stop removes its pid file";
    // Every stop signal takes the same ordered path as SIGTERM.
    const std::vector<std::string> lines = stopLines(log);
    // Without this check two empty lists would compare equal and a log with no stop lines would
    // pass.
    EXPECT_FALSE(lines.empty()) << log;
    if (signal == SIGTERM) termStopLines = lines;
    EXPECT_EQ(lines, termStopLines);
  }
}

// The database holds password and key hashes: made for the owner alone,
// with its -wal and -shm, whatever the umask; a file that was there keeps
// its mode.
TEST(Kl3ServerProcess, TheDatabaseFilesAreOwnerOnlyAndAnExistingFileKeepsItsMode) {
  TempDir dir;
  // The child inherits this umask. Under 0022 a file created with mode 0666 would end up as 0644,
  // so the owner-only mode found below has to come from the server itself.
  const mode_t previousMask = umask(0022);
  {
    ServerProcess server(dir.path(), {});
    // The database is there once the start has ended.
    ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(server.queryPort()); })) << server.err();
    // The side files are checked while the server runs, because SQLite normally removes -wal and
    // -shm when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = dir.path() / (std::string("kl3server.sqlitedb") + suffix);
      ASSERT_TRUE(fs::exists(file)) << suffix;
      // The mask keeps the nine permission bits, and the expected value is 0600.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << suffix;
    }
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
  // 0640 differs both from the 0600 of a new database and from the 0644 the umask would give, so a
  // reset to either would show.
  const fs::perms chosen = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(dir.path() / "kl3server.sqlitedb", chosen);
  ServerProcess again(dir.path(), {});
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(again.queryPort()); })) << again.err();
  EXPECT_EQ(fs::status(dir.path() / "kl3server.sqlitedb").permissions() & fs::perms::all, chosen);
  EXPECT_EQ(again.stopWith(SIGTERM), 0) << again.err();
  umask(previousMask);
}

// One start of the server and what must come of it. With exitCode 1 the text on standard error is
// compared whole, and logDir and logText stay null because the loop moves on before using them.
// With exitCode 0 the text is only searched for, so an empty one checks nothing.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  const char* iniFile;     // written as my.ini when set
  const char* defaultIni;  // written as kl3server.ini when set
  const char* stderrText;  // expected on standard error
  int exitCode;            // 1: ends by itself; 0: runs until SIGTERM
  const char* logDir;      // where the log files must be (runs only)
  const char* logText;     // expected in the log (runs only)
};

TEST(Kl3ServerProcess, CommandLineTable) {
  const CommandLineCase cases[] = {
      {"unknown name",
       {"foo=1"},
       nullptr,
       nullptr,
       "Unknown command line parameter 'foo', ignoring\n",
       0,
       "logs",
       "|WARNING |ServerMain    |   |Unknown command line parameter 'foo', ignoring"},
      {"bad value",
       {"dbconnections=abc"},
       nullptr,
       nullptr,
       "Error parsing command line parameter 'dbconnections'. Aborting program\n",
       1,
       nullptr,
       nullptr},
      {"port out of range",
       {"query_port=99999"},
       nullptr,
       nullptr,
       "Error parsing command line parameter 'query_port'. Aborting program\n",
       1,
       nullptr,
       nullptr},
      {"port zero",
       {"query_ssh_port=0"},
       nullptr,
       nullptr,
       "Error parsing command line parameter 'query_ssh_port'. Aborting program\n",
       1,
       nullptr,
       nullptr},
      {"deprecated name",
       {"query_ip_whitelist=list.txt"},
       nullptr,
       nullptr,
       "Parameter 'query_ip_whitelist' is deprecated (but understood), please use the new name "
       "'query_ip_allowlist' instead.\n",
       0,
       "logs",
       "|WARNING |ServerMain    |   |Parameter 'query_ip_whitelist' is deprecated"},
      {"command line beats ini",
       {"inifile=my.ini", "logpath=x"},
       "logpath=fromini\n",
       nullptr,
       "",
       0,
       "x",
       "Korvalink 3 Server"},
      {"ini read when named", {"inifile=my.ini"}, "logpath=fromini\n", nullptr, "", 0, "fromini", "Korvalink 3 Server"},
      {"no ini unless named", {}, nullptr, "logpath=fromdefault\n", "", 0, "logs", "Korvalink 3 Server"},
      {"appending log", {"logappend=1"}, nullptr, nullptr, "", 0, "logs", "Korvalink 3 Server"},
      {"pool cut to 100",
       {"dbconnections=101"},
       nullptr,
       nullptr,
       "",
       0,
       "logs",
       "|INFO    |ServerLibPriv |   |limited used database connections to 100"},
      // A named ini file is used or the start fails: never the defaults.
      {"missing ini file",
       {"inifile=none.ini"},
       nullptr,
       nullptr,
       "Unable to read ini file \"none.ini\" (start parameter inifile): No such file or directory. Aborting "
       "program\n",
       1,
       nullptr,
       nullptr},
      {"bad value in the ini file",
       {"inifile=my.ini"},
       "# ports\nquery_port = 10011\nlogappend=maybe\n",
       nullptr,
       "Error parsing parameter 'logappend' in ini file \"my.ini\" line 3. Aborting program\n",
       1,
       nullptr,
       nullptr},
      {"unknown name in the ini file",
       {"inifile=my.ini"},
       "query_prot=1\nlogappend=1\n",
       nullptr,
       "Unknown parameter 'query_prot' in ini file \"my.ini\" line 1, ignoring\n",
       0,
       "logs",
       "|WARNING |ServerMain    |   |Unknown parameter 'query_prot' in ini file \"my.ini\" line 1, ignoring"},
      // The server never forks: asked to, it says so instead of looking done.
      {"daemon",
       {"daemon=1"},
       nullptr,
       nullptr,
       "Error parsing command line parameter 'daemon'. Aborting program\n",
       1,
       nullptr,
       nullptr},
      {"pid file in a missing folder",
       {"pid_file=run/none/kl3.pid"},
       nullptr,
       nullptr,
       "Unable to write pid file \"run/none/kl3.pid\" (start parameter pid_file): No such file or directory. "
       "Aborting program\n",
       1,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server starts.
    if (c.iniFile != nullptr) std::ofstream(dir.path() / "my.ini") << c.iniFile;
    if (c.defaultIni != nullptr) std::ofstream(dir.path() / "kl3server.ini") << c.defaultIni;
    ServerProcess server(dir.path(), c.args);
    ASSERT_TRUE(server.started());
    if (c.exitCode == 1) {
      int status = server.waitForExit();
      // WEXITSTATUS has a meaning only after a normal exit; this also keeps a crash from passing
      // as an orderly refusal.
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      // That line alone: nothing of the program's inside follows it.
      EXPECT_EQ(server.err(), c.stderrText);
      EXPECT_FALSE(fs::exists(dir.path() / "logs")) << "ends before logging starts";
      EXPECT_FALSE(fs::exists(dir.path() / "kl3server.sqlitedb")) << "and before the database";
      continue;
    }
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_NE(server.err().find(c.stderrText), std::string::npos) << server.err();
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    EXPECT_NE(logsIn(dir.path() / c.logDir).find(c.logText), std::string::npos) << logsIn(dir.path() / c.logDir);
    // When another folder was named, the default one must not appear beside it.
    if (std::string(c.logDir) != "logs") {
      EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    }
    // With appending on, the file name carries no time stamp, so a later start can find the same
    // file again.
    if (c.args == std::vector<std::string>{"logappend=1"}) {
      EXPECT_TRUE(fs::exists(dir.path() / "logs" / "kl3server_0.log"));
    }
  }
}

TEST(Kl3ServerProcess, CreateIniFileWritesTheDefaultIniName) {
  TempDir dir;
  ServerProcess server(dir.path(), {"createinifile=1", "logpath=mylogs"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  EXPECT_EQ(server.stopWith(SIGTERM), 0);
  // The written file holds the value given on the command line, under the default name although no
  // inifile parameter was passed.
  EXPECT_NE(readWholeFile(dir.path() / "kl3server.ini").find("logpath=mylogs\n"), std::string::npos);
}

TEST(Kl3ServerProcess, SegvLeavesADumpUnderCrashdumpsAndSaysWhere) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  kill(server.pid(), SIGSEGV);
  int status = server.waitForExit();
  // The process must still die of the signal after writing its dump; an ordinary exit would hide
  // the crash from whoever started it.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto dumps = filesIn(dir.path() / "crashdumps");
  ASSERT_EQ(dumps.size(), 1u) << server.err();
  std::string version = versionNumberText();
  // The version stands in the dump's name with underscores: 1.2.3 would become 1_2_3. This also
  // leaves no dot for the regex below to read as a wildcard.
  std::replace(version.begin(), version.end(), '.', '_');
  EXPECT_TRUE(std::regex_match(
      dumps[0].filename().string(),
      std::regex("kl3server_" + version + "_linux_amd64_[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\\.dmp")))
      << dumps[0];
  // The message has to give the path as listed here, folder included, and not the file name alone.
  EXPECT_NE(server.err().find("kl3server has crashed. A crashdump has been generated at " + dumps[0].string() + "\n"),
            std::string::npos)
      << server.err();
}

TEST(Kl3ServerProcess, UnwritableCrashdumpsPathPutsTheDumpIntoTheTempFolder) {
  TempDir dir;
  // A regular file in the place of the parent folder makes blocker/dumps impossible to create even
  // for root, whom permission bits would not stop.
  std::ofstream(dir.path() / "blocker") << "a file where the folder should be";
  fs::create_directory(dir.path() / "tmp");
  // TMPDIR points into the test's own directory, so the search below cannot pick up files that
  // other programs left in the shared temporary folder.
  ServerProcess server(dir.path(), {"crashdumps_path=blocker/dumps"}, {"TMPDIR=" + (dir.path() / "tmp").string()});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  kill(server.pid(), SIGSEGV);
  int status = server.waitForExit();
  ASSERT_TRUE(WIFSIGNALED(status));
  auto dumps = filesIn(dir.path() / "tmp");
  // Exactly one file also means that the server left nothing else in its temporary folder.
  ASSERT_EQ(dumps.size(), 1u) << server.err();
  EXPECT_NE(server.err().find("A crashdump has been generated at " + dumps[0].string()), std::string::npos)
      << server.err();
}

}  // namespace
