/*
 * Checks PluginDatabase against a recording fake plug-in: splitting a text into statements,
 * sharing connections, the asynchronous queue, and loading the plug-in. Calls go in through
 * db_exec, db_open, queueAsync or the connection functions, and the captured log shows which
 * statement ran on which connection and in what order. Queued statements are run by a worker, by a
 * flush for one owner, or at the latest before the plug-in disconnects or shuts down. Faults that
 * end the process are tested in child processes, through their exit code and stderr.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/ids/error_codes.h"
#include "server/database/database_query.h"
#include "server/database/fake_database_fixture.h"
#include "support/test_patience.h"

namespace {

using Texts = std::vector<std::string>;

class PluginOnFake : public dbtest::DatabaseFixture {
 protected:
  void SetUp() override { openDatabase(); }

  // Both outputs start with values no failure may leave behind, so each failing call made through
  // this helper also proves that they were reset to 0.
  ResultCode exec(const std::string& sql) {
    int32_t affected = -1;
    uint64_t insertId = 99;
    const ResultCode code = db->db_exec(sql, "", affected, insertId, true);
    if (code != ERROR_ok) {
      EXPECT_EQ(affected, 0);
      EXPECT_EQ(insertId, 0u);
    }
    return code;
  }
};

// Keeps the worker from taking entries while a test looks at the queue.
class QueueHolder : public PluginDatabase {
 public:
  using PluginDatabase::holdWorker;
  using PluginDatabase::PluginDatabase;
  // Returns one owner's waiting statements in queue order. The lock is needed because the queue is
  // shared with the worker thread.
  Texts queued(uint64_t owner) {
    LockGuard lock(m_queueMutex);
    Texts out;
    for (const auto& [tag, statement] : m_queue)
      if (tag == owner) out.push_back(statement);
    return out;
  }
};

// A text of several statements runs in order in one transaction on one
// connection; a single statement needs none.
TEST_F(PluginOnFake, StatementsOfOneTextRunInOrderOnOneConnection) {
  EXPECT_EQ(exec("A;B;"), ERROR_ok);
  EXPECT_EQ(received("exec "), (Texts{"exec 0: BEGIN;", "exec 0: A;", "exec 0: B;", "exec 0: COMMIT;"}));
  log.clear();
  // The semicolon inside the literal does not split, and the doubled quote does not end the
  // literal. The second statement keeps its leading space and needs no closing semicolon.
  // Connections take turns between texts (0, 1, then 0 again) but not within one.
  EXPECT_EQ(exec("x = 'a;''b'; C"), ERROR_ok);
  EXPECT_EQ(received("exec "), (Texts{"exec 1: BEGIN;", "exec 1: x = 'a;''b';", "exec 1:  C", "exec 1: COMMIT;"}));
  log.clear();
  EXPECT_EQ(exec("D;"), ERROR_ok);
  EXPECT_EQ(received("exec "), (Texts{"exec 0: D;"}));
}

TEST_F(PluginOnFake, FailingStatementStopsTheTextAndIsShownCut) {
  // 86 characters long, so the cut is visible: the log keeps the first 70, which are "FAIL " and
  // 65 of the x's. SECOND is neither sent nor shown.
  const std::string first = "FAIL " + std::string(80, 'x') + ";";
  EXPECT_EQ(exec(first + "SECOND;"), ERROR_database_error);
  EXPECT_EQ(received("exec "), (Texts{"exec 0: BEGIN;", "exec 0: " + first, "exec 0: ROLLBACK;"}));
  const std::string shown = (first + "SECOND;").substr(0, 70);
  EXPECT_EQ(log.count("db_exec() " + shown + " error: fake failure", LOG_ERROR), 1u);
}

TEST_F(PluginOnFake, EmptyTextNeverReachesThePlugin) {
  EXPECT_EQ(exec(""), ERROR_database_error);
  // A text of blanks counts as empty, and both are an error rather than a success without effect.
  EXPECT_EQ(exec("  "), ERROR_database_error);
  EXPECT_TRUE(received("exec ").empty());
}

TEST_F(PluginOnFake, OpenFailureIsLoggedAndBusyIsNot) {
  DatabaseQueryResult result;
  int32_t affected = 5;
  uint64_t insertId = 5;
  EXPECT_EQ(db->db_open("FAIL open", result, affected, insertId), ERROR_database_error);
  EXPECT_EQ(log.count("db_open() FAIL open error: fake failure", LOG_ERROR), 1u);
  // No rows is a success; the caller sees it through eof.
  EXPECT_EQ(db->db_open("EMPTY", result, affected, insertId), ERROR_ok);
  EXPECT_TRUE(result.eof());
  db.reset();
  openDatabase("kl3db_fake_recording", "busy=1");
  log.clear();
  // db_open makes a single attempt and hands the busy code back. Waiting and asking again is left
  // to DatabaseQuery, so an error line here would report something that may still succeed.
  EXPECT_EQ(db->db_open("SELECT 1", result, affected, insertId), ERROR_database_reinvoke_command);
  EXPECT_TRUE(log.textsStartingWith("db_open()").empty());
}

TEST_F(PluginOnFake, FlushRunsOneOwnersStatementsAndKeepsTheOthersInOrder) {
  // The fixture's database writes to the same log, so it is closed before the holder takes its
  // place.
  db.reset();
  dbtest::useDatabasePlugin("kl3db_fake_recording");
  ResultCode error = 99;
  QueueHolder holder(dir.str() + "/sql/", "create/", "", error);
  ASSERT_EQ(error, 0u);
  // With a single connection, each recorded statement carries index 0 and the expected texts
  // depend on order alone.
  ASSERT_TRUE(holder.addConnection());
  {
    holder.holdWorker(true);
    holder.queueAsync("five-1", 5);
    holder.queueAsync("six-1", 6);
    holder.queueAsync("FAIL five-2", 5);
    holder.queueAsync("six-2", 6);
    holder.queueAsync("five-3", 5);
    // The worker is held, so the flush itself has to run these statements. It picks owner 5's
    // entries from between those of owner 6 and goes on after the failing one.
    holder.flushAsync(5);
    EXPECT_EQ(received("exec "), (Texts{"exec 0: five-1", "exec 0: FAIL five-2", "exec 0: five-3"}));
    EXPECT_EQ(holder.queued(6), (Texts{"six-1", "six-2"}));
    EXPECT_TRUE(holder.queued(5).empty());
    holder.holdWorker(false);
  }
  // The whole text is compared, and a flush words this message slightly differently from the one
  // for queued statements that run without a flush.
  EXPECT_EQ(log.count("failed asynchronisly executing 'FAIL five-2': database error", LOG_ERROR), 1u);
}

TEST_F(PluginOnFake, AStatementQueuedWhileTheWorkerSleepsRunsWithoutAStop) {
  // The worker sleeps while nothing is queued: the statement wakes it.
  db->queueAsync("later", 1);
  // Polls with a generous limit instead of sleeping for a fixed time: the test goes on as soon as
  // the statement is seen, and a slow machine does not fail it.
  const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(10));
  while (received("exec ").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(received("exec "), (Texts{"exec 0: later"}));
}

TEST_F(PluginOnFake, QueuedStatementsRunBeforeShutdownAndDisconnect) {
  db->queueAsync("one", 1);
  db->queueAsync("FAIL two", 2);
  db->queueAsync("three", 1);
  // Destroying the database must finish the queue first, since the plug-in can't execute anything
  // once it is shut down.
  db.reset();
  Texts seen;
  for (const auto& line : log.lines())
    if (line.text.rfind("exec ", 0) == 0 || line.text == "shutdown") seen.push_back(line.text);
  // Order is kept across owners, a failure does not stop the statements behind it, and the two
  // connections take turns here as well.
  EXPECT_EQ(seen, (Texts{"exec 0: one", "exec 1: FAIL two", "exec 0: three", "shutdown"}));
  EXPECT_EQ(log.count("failed asynchronously executing 'FAIL two': database error", LOG_ERROR), 1u);

  openDatabase();
  // The checks below read the first two log lines by position, so what opening the database logged
  // has to be removed.
  log.clear();
  db->queueAsync("pending", 3);
  EXPECT_TRUE(db->disconnect());
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "exec 0: pending");
  EXPECT_EQ(lines[1].text, "disconnect");
  // After disconnect a statement is refused with an error line instead of waiting in a queue that
  // is no longer served.
  db->queueAsync("late", 3);
  EXPECT_EQ(log.count("database is stopped, not executing 'late'", LOG_ERROR), 1u);
}

TEST_F(PluginOnFake, WaitingCallerGetsTheFirstConnectionReleased) {
  // 9 is no valid index with two connections, so a call that succeeds without writing its output
  // would be noticed.
  uint32_t first = 9;
  uint32_t second = 9;
  ASSERT_TRUE(db->acquireConnection(first));
  ASSERT_TRUE(db->acquireConnection(second));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  // The waiting caller's first wait is when another caller gives index 1 back.
  db->setWaitFunction([&](std::chrono::milliseconds wait) {
    waits.push_back(wait);
    if (waits.size() == 1) db->releaseConnection(second);
  });
  uint32_t third = 9;
  ASSERT_TRUE(db->acquireConnection(third));
  EXPECT_EQ(third, 1u);
  // One poll was enough: the connection released during the first wait is taken on the next look.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{CustomDatabase::kConnectionPollInterval});
  EXPECT_EQ(log.count("waiting for connection available", LOG_DEBUG), 1u);
  db->releaseConnection(first);
  db->releaseConnection(third);
}

TEST_F(PluginOnFake, WaitForAConnectionGivesUpAtTheBound) {
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_TRUE(db->acquireConnection(a));
  ASSERT_TRUE(db->acquireConnection(b));
  // Both connections are held by the test itself, so this call can only wait. The recorded waits
  // number the limit divided by the poll interval, and the debug line appears once, not per wait.
  EXPECT_EQ(exec("A"), ERROR_database_error);
  EXPECT_EQ(waits.size(),
            static_cast<size_t>(CustomDatabase::kConnectionWaitLimit / CustomDatabase::kConnectionPollInterval));
  EXPECT_EQ(log.count("waiting for connection available", LOG_DEBUG), 1u);
  EXPECT_EQ(log.count("no database connection became available, giving up", LOG_ERROR), 1u);
  EXPECT_TRUE(received("exec ").empty());
  db->releaseConnection(a);
  db->releaseConnection(b);
}

TEST_F(PluginOnFake, PluginFacts) {
  EXPECT_EQ(db->pluginShortName(), "fake");
  EXPECT_EQ(db->pluginVersion(), "9");
  EXPECT_TRUE(db->tableExists("channels"));
  EXPECT_FALSE(db->tableExists("other"));
}

// A plain TEST, because the fixture's SetUp would already have loaded a plug-in in the child. The
// child's log is lost when it exits, so the counts are printed to stderr, where the parent can
// match them.
TEST(PluginAnnouncement, NameLinesComeFromTheFirstPluginOfTheProcessOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is a fresh process, so its first database is the first one.
  EXPECT_EXIT(
      {
        dbtest::LogCapture log;
        dbtest::useDatabasePlugin("kl3db_fake_recording");
        ResultCode error = 0;
        { PluginDatabase first("sql/", "c/", "", error); }
        { PluginDatabase second("sql/", "c/", "", error); }
        std::fprintf(stderr, "names=%zu versions=%zu\n", log.count("dbPlugin name:    fake plugin for tests", LOG_INFO),
                     log.count("dbPlugin version: 9", LOG_INFO));
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "names=1 versions=1");
}

// A plug-in that fails to initialise does not end the process: the constructor returns and its
// error argument carries the plug-in's own code unchanged.
TEST_F(PluginOnFake, InitCodeIsTheConstructorsError) {
  db.reset();
  dbtest::useDatabasePlugin("kl3db_fake_recording");
  ResultCode error = 0;
  PluginDatabase failing(dir.str(), "", "init_error=2052", error);
  EXPECT_EQ(error, 2052u);
}

// Not built on the fixture, so that no database is open before the faulty plug-in is loaded.
class PluginLoadDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs inside the child. If the constructor accepted the plug-in, this would return normally and
  // EXPECT_EXIT would report the missing exit.
  static void load(const std::string& plugin) {
    StderrSink log;
    dbtest::useDatabasePlugin(plugin);
    ResultCode error = 0;
    PluginDatabase db("sql/", "create_sqlite/", "", error);
  }
};

TEST_F(PluginLoadDeathTest, LoaderFaultsEndTheProcess) {
  EXPECT_EXIT(load("nosuch"), ::testing::ExitedWithCode(1),
              "ERROR.*nosuch\\.so.*\n.*CRITICAL.*unable to load database plugin library "
              "\"nosuch\\.so\", halting!");
  // Both missing functions are named before the process ends, so the loader goes on looking after
  // the first one it can't find.
  EXPECT_EXIT(load("kl3db_fake_missing"), ::testing::ExitedWithCode(1),
              "ERROR.*Failed to import \"kl3dbplugin_bulk_insert\" from \"kl3db_fake_missing\\.so\"\n"
              ".*ERROR.*Failed to import \"kl3dbplugin_getlasterror\" from \"kl3db_fake_missing\\.so\"\n"
              ".*CRITICAL.*Could not load database plugin");
  EXPECT_EXIT(load("kl3db_fake_api2"), ::testing::ExitedWithCode(1),
              "CRITICAL.*Plugin api version is 2 while 3 is required");
}

// No connection was added, so index 7 can't exist. Giving back an unknown connection is treated as
// a programming error and is fatal, not ignored.
TEST_F(PluginLoadDeathTest, ReleasingAnUnknownConnectionEndsTheProcess) {
  EXPECT_EXIT(
      {
        StderrSink log;
        dbtest::useDatabasePlugin("kl3db_fake_recording");
        ResultCode error = 0;
        PluginDatabase db("sql/", "create_sqlite/", "", error);
        db.releaseConnection(7);
      },
      ::testing::ExitedWithCode(1), "CRITICAL.*database connection not found");
}

}  // namespace
