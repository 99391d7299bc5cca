/*
 * Tests the start and stop of the server library as a whole, above all the order in which its
 * parts come up and go down. The fixture replaces the UDP server and the manager with recording
 * classes through the part factories, while the log files, the database and the administrator's
 * account are the real ones. The recorders append to g_events, which the tests compare with the
 * expected sequence. Factories, start parameters and the current directory belong to the process,
 * so the fixture sets them before each test and undoes its changes afterwards. Two small tests at
 * the end check the log file name and the connection limits.
 */
#include "server/instance/serverlib.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "crypto/cryptlib.h"
#include "log/log.h"
#include "server/database/custom_database.h"
#include "server/database/database_query_result.h"
#include "server/database/plugin_database.h"
#include "server/db_test_support.h"
#include "server/instance/serverlib_parts.h"
#include "server/instance/serverlib_private.h"
#include "support/free_port.h"

namespace {

// Records what the start and stop do with the parts built apart from it.
std::vector<std::string> g_events;

// Building, shutdown and deletion are recorded apart, because the stop has to call shutdown before
// it frees the object.
class RecordingUdp : public ServerLibUdpPart {
 public:
  RecordingUdp(uint64_t threads) { g_events.push_back("udp built, threads " + std::to_string(threads)); }
  ~RecordingUdp() override { g_events.push_back("udp deleted"); }
  void shutdown() override { g_events.push_back("udp shutdown"); }
};

class RecordingManager : public ServerLibManagerPart {
 public:
  RecordingManager() {
    // Records the state of the database at the moment of building, which shows that the start
    // opens it before it makes the manager.
    g_events.push_back(std::string("manager built, database ") + (g_customDatabase != nullptr ? "up" : "down"));
  }
  ~RecordingManager() override {
    // Everything the virtual servers use is still there while they stop.
    g_events.push_back(std::string("manager deleted, log sinks ") + std::to_string(registeredLogSinks().size()) +
                       ", database " + (g_customDatabase != nullptr ? "up" : "down"));
  }
  ResultCode beginLoadingServers(std::function<void(ResultCode)> whenLoaded) override {
    g_events.push_back("load servers");
    // Reports the servers as loaded before returning, on the calling thread, so the order of
    // events is the same in each run.
    whenLoaded(ERROR_ok);
    return ERROR_ok;
  }
  void openQueryListeners() override { g_events.push_back("query listeners bound"); }
  void acceptQueryConnections() override {
    // The administrator's account (fresh here) is settled before the first
    // connection is taken.
    const bool settled = !MultiPurposeSingleton::instance().firstStartApiKey().empty();
    g_events.push_back(std::string("query connections taken, serveradmin ") + (settled ? "settled" : "not settled"));
  }
  ResultCode createDueDefaultServer() override {
    g_events.push_back("default server");
    return ERROR_ok;
  }
};

class ServerLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    // Remembered before the change, because TearDown has to leave the temporary directory before
    // m_dir removes it.
    m_oldDir = std::filesystem::current_path();
    // The SQLite plug-in keeps its file in the current directory.
    std::filesystem::current_path(m_dir.path());
    applyParameters();

    // The factories outlive the test and the manager's one captures this fixture, so TearDown must
    // reset them before the fixture is gone.
    auto& parts = serverLibPartFactories();
    parts.makeUdpServer = [](uint64_t threads, const KL3ServerCallbacks&) {
      return std::unique_ptr<ServerLibUdpPart>(new RecordingUdp(threads));
    };
    // The UDP part must already exist when the manager is built. The error travels through result
    // while a manager is still returned, so a failed start has an object to clean up too.
    parts.makeManager = [this](ServerLibUdpPart* udp, const KL3ServerCallbacks&, const Cryptlib&, ResultCode& result) {
      EXPECT_NE(udp, nullptr);
      result = m_managerResult;
      return std::unique_ptr<ServerLibManagerPart>(new RecordingManager());
    };
  }
  // The start parameters of the test's start (a stop resets them).
  void applyParameters() {
    Variables& parameters = MultiPurposeSingleton::instance().startParameters();
    parameters.setTextVariable(start_param::logpath, (m_dir.path() / "logs").string());
    parameters.setVariableAsUInt64(start_param::threads_voice_udp, 3);
    // The SQL scripts come from the source tree, so KL3_SOURCE_DIR has to be set when these tests
    // run.
    parameters.setTextVariable(start_param::dbsqlpath,
                               (std::filesystem::path(std::getenv("KL3_SOURCE_DIR")) / "sql/").string());
  }
  void TearDown() override {
    // Also ends a library that a failed ASSERT left running. It comes first because the parts must
    // be gone before the factories and the directory change; after a test that has already stopped
    // the library it does nothing.
    stopServerLibrary();
    resetServerLibPartFactories();
    std::filesystem::current_path(m_oldDir);
  }

  dbtest::TempDir m_dir;
  std::filesystem::path m_oldDir;
  // A test sets this before the start to choose what the manager's factory reports.
  uint32_t m_managerResult = ERROR_ok;
};

TEST_F(ServerLibTest, StartsInOrderAndStopsInReverse) {
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
  EXPECT_TRUE(serverLibraryRunning());
  EXPECT_NE(g_customDatabase, nullptr);
  EXPECT_TRUE(processCryptlib().has_value());
  // Taken while the library runs, because the stop removes the sink of the log files; the count
  // afterwards must be one lower.
  const size_t sinksWhileRunning = registeredLogSinks().size();
  EXPECT_EQ(startServerLibrary(KL3ServerCallbacks{}), 1u) << "a second start changes nothing";
  EXPECT_TRUE(serverLibraryRunning());

  stopServerLibrary();
  EXPECT_FALSE(serverLibraryRunning());
  EXPECT_EQ(g_customDatabase, nullptr);
  EXPECT_FALSE(processCryptlib().has_value());
  EXPECT_EQ(registeredLogSinks().size(), sinksWhileRunning - 1);
  // Connections are taken last, after the default server and the account are ready. On the way
  // down the manager goes first, while log and database are still up, and the UDP part follows.
  // The refused second start has left no events here.
  const std::vector<std::string> expected = {
      "udp built, threads 3",
      "manager built, database up",
      "load servers",
      "query listeners bound",
      "default server",
      "query connections taken, serveradmin settled",
      "manager deleted, log sinks " + std::to_string(sinksWhileRunning) + ", database up",
      "udp shutdown",
      "udp deleted",
  };
  EXPECT_EQ(g_events, expected);
  // The stop frees the singleton: the next one starts from the defaults.
  EXPECT_EQ(MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::logpath), "logs");
  stopServerLibrary();  // nothing left to stop
}

TEST_F(ServerLibTest, ManagerErrorFailsTheStartAndStopsWhatWasBuilt) {
  dbtest::LogCapture capture;
  m_managerResult = ERROR_database_invalid_constraint;
  testing::internal::CaptureStderr();
  EXPECT_EQ(startServerLibrary(KL3ServerCallbacks{}), uint32_t{ERROR_database_invalid_constraint});
  // No CRITICAL line ended this start: its ERROR lines reach standard error,
  // each once.
  const std::string printed = testing::internal::GetCapturedStderr();
  // The whole line is matched with its level and channel columns, so a message printed in another
  // form would not count.
  const std::string reason = "|ERROR   |ServerLibPriv |   |Server() error while starting servermanager, error: " +
                             getErrorMessage(ERROR_database_invalid_constraint) + "\n";
  EXPECT_NE(printed.find(reason), std::string::npos) << printed;
  // The first and the last match are at the same place only if the text occurs once. Two misses
  // would be equal as well, which is why the check before it is needed.
  EXPECT_EQ(printed.find(reason), printed.rfind(reason)) << printed;
  EXPECT_FALSE(serverLibraryRunning());
  EXPECT_EQ(g_customDatabase, nullptr);
  EXPECT_EQ(capture.count("Server() error while starting servermanager, error: " +
                              getErrorMessage(ERROR_database_invalid_constraint),
                          LOG_ERROR),
            1u);
  const std::vector<std::string> expected = {
      "udp built, threads 3",
      "manager built, database up",
      // The capture, the log files and the start's failure report.
      "manager deleted, log sinks 3, database up",
      "udp shutdown",
      "udp deleted",
  };
  // There is no "load servers" entry: the start turns back at the manager's error, yet it still
  // deletes the manager it was given.
  EXPECT_EQ(g_events, expected);
}

// A stop asked for while the start runs is taken up at the start's next
// step: what was built is stopped in order and nothing after it is started.
TEST_F(ServerLibTest, AStopAskedForDuringTheStartStopsItAtTheNextStep) {
  auto& parts = serverLibPartFactories();
  // Replaces the fixture's factory, so the manager itself reports success and the request alone
  // ends the start.
  parts.makeManager = [](ServerLibUdpPart*, const KL3ServerCallbacks&, const Cryptlib&, ResultCode& result) {
    result = ERROR_ok;
    auto manager = std::unique_ptr<ServerLibManagerPart>(new RecordingManager());
    requestStartStop();  // as a stop signal arriving while the manager is built
    return manager;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(startServerLibrary(KL3ServerCallbacks{}), uint32_t{ERROR_canceled});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a stop on request is no failure";
  EXPECT_FALSE(serverLibraryRunning());
  EXPECT_EQ(g_customDatabase, nullptr);
  // Two sinks are counted here, the log files and the failure report, because this test registers
  // no LogCapture.
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"udp built, threads 3", "manager built, database up",
                                      "manager deleted, log sinks 2, database up", "udp shutdown", "udp deleted"}));
  // The start is over: neither a late request nor a force does anything, and
  // the next start runs.
  requestStartStop();
  EXPECT_FALSE(forceStartStop());
  EXPECT_FALSE(takeUpStartStop());
  // The factory set above would ask for a stop again, so the real parts are put back. The
  // cancelled start has also reset the parameters, which have to be applied once more.
  resetServerLibPartFactories();
  applyParameters();
  g_events.clear();
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
}

// A request the start has not taken up can be forced once: the start never
// takes it up afterwards.
TEST(ServerLibStartStop, ARequestIsTakenUpOrForcedNeverBoth) {
  requestStartStop();
  // Forcing uses up the request, so the later take-up and the second force both find nothing and
  // return false.
  EXPECT_TRUE(forceStartStop());
  EXPECT_FALSE(takeUpStartStop());
  EXPECT_FALSE(forceStartStop());
}

TEST_F(ServerLibTest, QueuedStatementsRunBeforeTheDatabaseCloses) {
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
  uint64_t insertId = 0;
  int32_t affected = 0;
  // The table has to exist before the inserts are queued, so this statement is run directly and
  // its result is checked.
  ASSERT_EQ(g_customDatabase->db_exec("CREATE TABLE queued(x INTEGER)", "", affected, insertId, true), 0u);
  // These calls only queue the inserts and the stop follows at once, so many may still be waiting
  // then. Finding all 50 rows afterwards shows that the stop runs the queue to its end before it
  // closes the database.
  for (int i = 0; i < 50; ++i)
    g_customDatabase->queueAsync("INSERT INTO queued(x) VALUES(" + std::to_string(i) + ")", 0);
  stopServerLibrary();

  ResultCode error = 0;
  // The stop has freed g_customDatabase, so the test opens the same database again with an object
  // of its own, which needs a connection before it can query.
  PluginDatabase reopened("sql/", "create_sqlite/", "", error);
  ASSERT_EQ(error, 0u);
  ASSERT_TRUE(reopened.addConnection());
  DatabaseQueryResult rows;
  ASSERT_EQ(reopened.db_open("SELECT count(*) AS n FROM queued", rows, affected, insertId), 0u);
  ASSERT_FALSE(rows.eof());
  EXPECT_EQ(rows.getUInt64("n"), 50u);
  reopened.disconnect();
}

TEST_F(ServerLibTest, WithTheRealPartsTheStartRunsAndStops) {
  // Removes the recording parts that SetUp put in, which is why g_events must still be empty at
  // the end.
  resetServerLibPartFactories();
  // The real UDP server and manager: loopback addresses and free ports.
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  parameters.setTextVariable(start_param::voice_ip, "127.0.0.1");
  parameters.setTextVariable(start_param::query_ip, "127.0.0.1");
  parameters.setTextVariable(start_param::filetransfer_ip, "127.0.0.1");
  parameters.setTextVariable(start_param::query_http_ip, "127.0.0.1");
  // The voice port is looked up as a datagram socket and the other three as stream sockets, since
  // a port can be free for one kind and taken for the other. Free ports keep the test from
  // clashing with a server that is already running.
  for (auto [index, type] :
       {std::pair{start_param::default_voice_port, SOCK_DGRAM}, std::pair{start_param::query_port, SOCK_STREAM},
        std::pair{start_param::query_http_port, SOCK_STREAM}, std::pair{start_param::filetransfer_port, SOCK_STREAM}}) {
    parameters.setVariableAsInt(index, freeLoopbackPort(type));
  }
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
  stopServerLibrary();
  EXPECT_TRUE(g_events.empty());
}

// Without append, the start time becomes part of the name: the space turns into two underscores
// and the colons into one each, so 13:05:09 is written 13_05_09. With append the time is left out,
// so that later starts find the same file.
TEST(ServerLibNames, LogFileBaseName) {
  struct Case {
    const char* path;
    bool append;
    const char* expected;
  } cases[] = {
      {"logs", false, "logs/kl3server_2024-05-01__13_05_09.123456"},
      {"logs", true, "logs/kl3server"},
      {"/var/log/kl3", false, "/var/log/kl3/kl3server_2024-05-01__13_05_09.123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFileBaseName(c.path, c.append, "2024-05-01 13:05:09.123456"), c.expected);
}

// The pool stays between 2 and 100. The values -5, 0 and 1 are raised to 2 without setting the
// flag, 100 passes unchanged, and 101 is cut to 100 and reported as limited.
TEST(ServerLibNames, DatabaseConnectionLimits) {
  struct Case {
    int32_t wanted, pool;
    bool limited;
  } cases[] = {{-5, 2, false},  {0, 2, false},     {1, 2, false},   {2, 2, false},
               {10, 10, false}, {100, 100, false}, {101, 100, true}};
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the test fails if the function leaves the
    // flag unwritten.
    bool limited = !c.limited;
    EXPECT_EQ(limitDatabaseConnections(c.wanted, limited), c.pool) << c.wanted;
    EXPECT_EQ(limited, c.limited) << c.wanted;
  }
}

}  // namespace

TEST_F(ServerLibTest, TheFirstStartUpgradesThePermissionsOnce) {
  dbtest::LogCapture log;
  const std::string prefix = "updated permissions to version ";
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
  // A new database goes through 18 logged steps and ends at permissions version 24, so the number
  // of steps is not the version number.
  EXPECT_EQ(log.textsStartingWith(prefix).size(), 18u);
  EXPECT_EQ(MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
                instance_prop::serverinstance_permissions_version),
            24);
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  // Copied into strings of their own, because the stop frees the singleton that holds the
  // parameters.
  const std::string sqlPath = parameters.getVariableAsString(start_param::dbsqlpath);
  const std::string logPath = parameters.getVariableAsString(start_param::logpath);
  stopServerLibrary();

  // The stop reset the start parameters; the next start uses the same files.
  Variables& again = MultiPurposeSingleton::instance().startParameters();
  again.setTextVariable(start_param::dbsqlpath, sqlPath);
  again.setTextVariable(start_param::logpath, logPath);
  // The capture stays registered across the restart, so the first start's lines must go before the
  // second start is judged.
  log.clear();
  ASSERT_EQ(startServerLibrary(KL3ServerCallbacks{}), 0u);
  // The second start opens the database left in the current directory, finds the stored version up
  // to date and has no step to log.
  EXPECT_TRUE(log.textsStartingWith(prefix).empty());
  EXPECT_EQ(log.count("automatically permissions update skipped", LOG_WARNING), 0u);
}
