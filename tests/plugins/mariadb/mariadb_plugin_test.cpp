// The MariaDB plug-in through its exports, on a real server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/network_plugin_fixture.h"

namespace plugintest {
namespace {

const char kFormatMessage[] =
    "This database does not seem to be prepared for the new mariadb format. Please read the file "
    "on updating the database in doc/update_mysql_to_mariadb.txt";

class MariaDbPlugin : public NetworkPluginTest {
 protected:
  MariaDbPlugin() : NetworkPluginTest(kMariaDb) {}
};

TEST_F(MariaDbPlugin, HundredConnectionsThenQuietRefusal) {
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(connect(), i);
  uint32_t index = 999;
  EXPECT_EQ(p.connect(&index), 1280u);
  EXPECT_TRUE(g_pluginLog.empty());
}

TEST_F(MariaDbPlugin, UnknownOrClosedIndexIsACriticalLine) {
  const uint32_t c = connect();
  Rows rows;
  const uint32_t offsets[] = {0};
  Source none;
  EXPECT_EQ(exec(c + 1, "SELECT 1"), 1280u);
  EXPECT_EQ(open(c + 1, "SELECT 1", rows), 1280u);
  EXPECT_EQ(p.bulkInsert(c + 1, "x", "", 0, offsets, &Source::pull, &none), 1280u);
  EXPECT_EQ(p.tableExists(c + 1, "t"), 0);
  EXPECT_EQ(countLogLines("getDBConnection failed getting db connection", 0), 4u);
  EXPECT_EQ(g_pluginLog.size(), 4u);

  // After disconnect the old index names a closed slot; new indexes go on.
  g_pluginLog.clear();
  EXPECT_EQ(p.disconnect(), 0u);
  EXPECT_EQ(exec(c, "SELECT 1"), 1280u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_EQ(g_pluginLog[0], std::make_pair(std::string("getDBConnection failed getting db connection (NULL)"), 0));
  EXPECT_EQ(connect(), c + 1);
}

TEST_F(MariaDbPlugin, ExecAndOpenReportWhatTheClientLibrarySays) {
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name TEXT, n INT)"), 0u);
  uint64_t id = 0;
  int32_t affected = 0;
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('a', 1)", "id", &id, &affected), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(affected, 1);
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('b', NULL)", "", &id), 0u);
  EXPECT_EQ(id, 2u);  // the id column is not needed: the connection knows
  ASSERT_EQ(exec(c, "UPDATE t SET n = 1 WHERE id = 1", "", &id, &affected), 0u);
  EXPECT_EQ(affected, 0);  // matched but unchanged rows don't count here
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(exec(c, "SELECT * FROM t"), 0u);  // rows nobody reads don't block the next one

  Rows rows;
  uint64_t openId = 9;
  ASSERT_EQ(open(c, "SELECT id, name AS Name, n FROM t ORDER BY id", rows, &affected, &openId), 0u);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "Name", "n"}));
  ASSERT_EQ(rows.values.size(), 2u);
  EXPECT_EQ(rows.values[0], (std::vector<std::string>{"1", "a", "1"}));
  EXPECT_EQ(rows.nulls[1], (std::vector<bool>{false, false, true}));
  EXPECT_EQ(openId, 0u);

  Rows none;
  ASSERT_EQ(open(c, "SELECT id FROM t WHERE id < 0", none), 0u);
  EXPECT_EQ(none.columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none.values.empty());

  Rows update;
  EXPECT_EQ(open(c, "UPDATE t SET n = 3", update, &affected), 1280u);  // no result set
  EXPECT_EQ(exec(c, "SELEKT 1"), 1280u);
  EXPECT_NE(std::string(p.lastError(c)).find("SELEKT"), std::string::npos);
  EXPECT_EQ(open(c, "SELECT nothing FROM t", none), 1280u);
  EXPECT_NE(std::string(p.lastError(c)).find("nothing"), std::string::npos);
  EXPECT_TRUE(g_pluginLog.empty());  // reasons are left to getlasterror
}

TEST_F(MariaDbPlugin, TableCheckMatchesALikePatternSafely) {
  const uint32_t c = connect();
  EXPECT_EQ(p.tableExists(c, "channels"), 0);
  ASSERT_EQ(exec(c, "CREATE TABLE channels (channel_id BIGINT)"), 0u);
  EXPECT_EQ(p.tableExists(c, "channels"), 1);
  EXPECT_EQ(p.tableExists(c, "chan_els"), 1);
  EXPECT_EQ(p.tableExists(c, "absent"), 0);
  EXPECT_EQ(p.tableExists(c, "x' OR '1'='1"), 0);
  EXPECT_EQ(p.tableExists(c, "x\\' OR 1=1 -- "), 0);
}

std::vector<std::string> scriptStatements(const std::string& name) {
  const char* source = std::getenv("KL3_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/sql/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::string text;
  for (std::string line; std::getline(in, line);)
    if (line.substr(0, 3).find("--") == std::string::npos) text += line;
  std::vector<std::string> statements;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, ';');)
    if (part.find_first_not_of(" \t") != std::string::npos) statements.push_back(part);
  return statements;
}

TEST_F(MariaDbPlugin, DatabaseFormatMarkIsCheckedAtInit) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"empty database", {}, false},
      {"channels without the metadata table", {"CREATE TABLE channels (channel_id BIGINT)"}, true},
      {"metadata without the mark",
       {"CREATE TABLE korvalink3_metadata (ident VARCHAR(64) PRIMARY KEY, value VARCHAR(255))"},
       true},
      {"mark of another value", {"INSERT INTO korvalink3_metadata VALUES ('mysql5.5_ready', '0')"}, true},
      {"mark set", {"UPDATE korvalink3_metadata SET value = '1'"}, false},
  };
  uint32_t c = connect();
  for (const Case& test : cases) {
    for (const std::string& sql : test.setup) ASSERT_EQ(exec(c, sql), 0u) << sql;
    p.shutdown();
    g_pluginLog.clear();
    initOn(database);
    EXPECT_EQ(countLogLines(kFormatMessage, 0), test.refused ? 1u : 0u) << test.what;
    EXPECT_EQ(g_pluginLog.size(), test.refused ? 1u : 0u) << test.what;
    c = connect();
  }

  // A database made by this server's creation script passes.
  ASSERT_EQ(exec(c, "DROP TABLE korvalink3_metadata"), 0u);
  ASSERT_EQ(exec(c, "DROP TABLE channels"), 0u);
  for (const std::string& sql : scriptStatements("create_mariadb/create_tables.sql"))
    ASSERT_EQ(exec(c, sql), 0u) << sql;
  p.shutdown();
  g_pluginLog.clear();
  initOn(database);
  EXPECT_TRUE(g_pluginLog.empty());
}

TEST_F(MariaDbPlugin, ConnectionsKeepNoBackslashEscapesAcrossReconnects) {
  const uint32_t c = connect();
  const uint32_t killer = connect();
  EXPECT_NE(scalar(c, "SELECT @@SESSION.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  EXPECT_EQ(scalar(c, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(scalar(c, "SELECT 'a\\b'"), "a\\b");

  const std::string id = scalar(c, "SELECT CONNECTION_ID()");
  ASSERT_EQ(exec(killer, "KILL CONNECTION " + id), 0u);
  exec(c, "SELECT 1");  // may meet the lost connection; the library reconnects
  EXPECT_NE(scalar(c, "SELECT CONNECTION_ID()"), id);
  EXPECT_NE(scalar(c, "SELECT @@SESSION.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
}

// A property save: delete, then insert, in one transaction. The connection
// dies between the two: the client library must not reconnect and run the
// insert on its own (it would be committed at once, half of the change);
// the server has rolled the delete back.
TEST_F(MariaDbPlugin, LostConnectionInsideATransactionIsNotReconnectedUntilItEnds) {
  const uint32_t victim = connect();
  const uint32_t killer = connect();
  ASSERT_EQ(exec(victim, "CREATE TABLE t (v TEXT) ENGINE=InnoDB"), 0u);
  ASSERT_EQ(exec(victim, "INSERT INTO t VALUES ('kept')"), 0u);

  ASSERT_EQ(exec(victim, "BEGIN"), 0u);
  ASSERT_EQ(exec(victim, "DELETE FROM t"), 0u);
  ASSERT_EQ(exec(killer, "KILL CONNECTION " + scalar(victim, "SELECT CONNECTION_ID()")), 0u);
  EXPECT_EQ(exec(victim, "INSERT INTO t VALUES ('half')"), 1280u);
  exec(victim, "ROLLBACK");  // ends the lost transaction on this side, whatever it answers
  EXPECT_EQ(scalar(killer, "SELECT GROUP_CONCAT(v) FROM t"), "kept");

  // Outside a transaction the library reconnects as before.
  EXPECT_EQ(exec(victim, "INSERT INTO t VALUES ('after')"), 0u);
  EXPECT_EQ(scalar(killer, "SELECT COUNT(*) FROM t"), "2");
}

TEST_F(MariaDbPlugin, SocketIsAUnixSocketPath) {
  if (service->socket.empty() || getuid() != 0)
    GTEST_SKIP() << "needs the server's socket and the root account of this machine";
  p.shutdown();
  const auto ini = dir.path() / "socket.ini";
  // host and port point nowhere: only the socket can reach the server.
  writeSettingsFile(ini, "[config]\nhost = 192.0.2.1\nport = 1\nusername = root\ndatabase = " + database +
                             "\nsocket = " + service->socket + "\n");
  ASSERT_EQ(p.init(recordPluginLog, ini.c_str()), 0u) << lastLogLine();
  const uint32_t c = connect();
  EXPECT_EQ(scalar(c, "SELECT DATABASE()"), database);
}

// Two transactions that lock two rows in opposite order: the server ends one
// of them with a deadlock (1213); exec runs that statement again at once, and
// it goes through once the other transaction has committed.
TEST_F(MariaDbPlugin, DeadlockInsideATransactionIsNotRunAgainOnItsOwn) {
  const uint32_t first = connect();
  const uint32_t second = connect();
  const uint32_t watcher = connect();
  ASSERT_EQ(exec(first, "CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"), 0u);
  ASSERT_EQ(exec(first, "INSERT INTO t VALUES (1, 0), (2, 0)"), 0u);
  const auto deadlocks = [&] {
    Rows rows;
    EXPECT_EQ(open(watcher, "SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'", rows), 0u);
    return rows.values.size() == 1 ? std::stoul(rows.values[0][1]) : 0ul;
  };
  const unsigned long before = deadlocks();
  ASSERT_EQ(exec(first, "BEGIN"), 0u);
  ASSERT_EQ(exec(first, "UPDATE t SET v = v + 1 WHERE id = 1"), 0u);
  ASSERT_EQ(exec(second, "BEGIN"), 0u);
  ASSERT_EQ(exec(second, "UPDATE t SET v = v + 10 WHERE id = 2"), 0u);

  uint32_t firstResult = 99;
  std::thread other([&] {
    int32_t affected = 0;
    uint64_t id = 0;
    firstResult = p.exec(first, "UPDATE t SET v = v + 1 WHERE id = 2", "", &affected, &id);
    if (firstResult == 0) firstResult = p.exec(first, "COMMIT", "", &affected, &id);
  });
  // Wait until the first transaction waits for the second one's row.
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'UPDATE t SET v = v + 1 WHERE id = 2'";
  for (int i = 0; i < 500 && scalar(watcher, waiting) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(scalar(watcher, waiting), "1");
  uint32_t secondResult = exec(second, "UPDATE t SET v = v + 10 WHERE id = 1");
  if (secondResult == 0) secondResult = exec(second, "COMMIT");
  other.join();

  EXPECT_GE(deadlocks(), before + 1);
  // The loser's transaction was rolled back whole and its statement was not
  // run again on its own: only the winner's two updates are kept.
  EXPECT_EQ((firstResult == 0u) + (secondResult == 0u), 1) << firstResult << " " << secondResult;
  EXPECT_EQ(
      countLogLines("deadlock inside a transaction, the transaction was rolled back; statement not tried again", 1),
      1u);
  const std::string total = scalar(watcher, "SELECT SUM(v) FROM t");
  EXPECT_EQ(total, firstResult == 0u ? "2" : "20");
}

// Changes max_allowed_packet of the whole server; holds the others off.
class MariaDbPacketLimit : public MariaDbPlugin {
 protected:
  bool changesServerGlobals() const override { return true; }

  void SetUp() override {
    MariaDbPlugin::SetUp();
    if (!service) return;
    admin = connect();
    original = scalar(admin, "SELECT @@global.max_allowed_packet");
  }

  void TearDown() override {
    if (service && !original.empty()) {
      p.shutdown();
      initOn(database);
      EXPECT_EQ(exec(connect(), "SET GLOBAL max_allowed_packet = " + original), 0u);
    }
    MariaDbPlugin::TearDown();
  }

  void setLimit(uint32_t bytes) {
    ASSERT_EQ(exec(admin, "SET GLOBAL max_allowed_packet = " + std::to_string(bytes)), 0u);
  }

  uint32_t admin = 0;
  std::string original;
};

TEST_F(MariaDbPacketLimit, LimitBelow4096RefusesEveryConnect) {
  setLimit(1024);
  uint32_t index = 999;
  EXPECT_EQ(p.connect(&index), 1280u);
  EXPECT_EQ(p.connect(&index), 1280u);
  EXPECT_EQ(countLogLines("Could not read global.max_allowed_packet, or its smaller than 4096", 1), 2u);
  setLimit(4096);
  EXPECT_EQ(connect(), admin + 1);  // the failed connects handed out no index
}

TEST_F(MariaDbPacketLimit, BulkInsertIsSplitBelowTheLimit) {
  const uint32_t limit = 8192;
  setLimit(limit);
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (k INT PRIMARY KEY, v TEXT)"), 0u);
  const std::string head = "INSERT INTO t (k, v) VALUES (, ) ON DUPLICATE KEY UPDATE v = VALUES(v);";
  const std::string row = ",(, )";
  const uint32_t at = static_cast<uint32_t>(head.find("(, )"));
  const uint32_t offsets[] = {at + 4, at + 1, at + 3, 2, 4};
  const std::string tail = head.substr(at + 4);
  Source source;
  const std::string filler(93, 'x');
  for (int i = 0; i < 1000; ++i) source.rows.push_back({std::to_string(1000 + i), "'" + filler + "'"});
  ASSERT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &source), 0u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), "1000");

  // Every row renders to the same length, so the statement count follows
  // from the budget: the limit less 256, tail included.
  const size_t firstRow = at + std::string("(1000, '" + filler + "')").size();
  const size_t furtherRow = std::string(",(1000, '" + filler + "')").size();
  const size_t perStatement = 1 + (limit - 256 - tail.size() - firstRow) / furtherRow;
  const size_t expected = (1000 + perStatement - 1) / perStatement;
  Rows status;
  ASSERT_EQ(open(c, "SHOW SESSION STATUS LIKE 'Com_insert'", status), 0u);
  ASSERT_EQ(status.values.size(), 1u);
  EXPECT_EQ(std::stoul(status.values[0][1]), expected);
  EXPECT_GT(expected, 10u);

  // One row that can't fit on its own.
  Source huge{{{"1", "'" + std::string(limit, 'y') + "'"}}};
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &huge), 1280u);
  EXPECT_EQ(countLogLines("mysql statement is too large for global.max_allowed_packet: INSERT INTO t", 1), 1u);

  Source empty;
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &empty), 0u);
  Source bad{{{"1", "'a'"}, {"oops", "'b'"}}};
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &bad), 1280u);
  EXPECT_EQ(countLogLines("mysql statement returned error: 1 query: INSERT INTO t", 1), 1u);
}

}  // namespace
}  // namespace plugintest
