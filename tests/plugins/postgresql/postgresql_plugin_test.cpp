// The PostgreSQL plug-in through its exports, on a real server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/network_plugin_fixture.h"

namespace plugintest {
namespace {

// The tests drive the exports bound in p, mostly through the fixture's helpers, and judge each
// call by its return code, its out parameters and the lines in g_pluginLog.
class PostgresPlugin : public NetworkPluginTest {
 protected:
  PostgresPlugin() : NetworkPluginTest(kPostgres) {}

  // Ends the server process behind the connection of the index, as an
  // administrator or a restart would.
  void killBackend(uint32_t victim, uint32_t killer) {
    // pg_backend_pid() names the session that runs it, so the victim must ask for its own pid;
    // asked on the killer, the killer would end itself.
    const std::string pid = scalar(victim, "SELECT pg_backend_pid()");
    // The victim's client side is told nothing here: it finds the connection gone when it sends
    // its next statement, which is the moment the tests want to reach.
    ASSERT_EQ(scalar(killer, "SELECT pg_terminate_backend(" + pid + ")"), "t");
  }
};

TEST_F(PostgresPlugin, TenConnectionsThenQuietRefusal) {
  // Indexes are handed out in order from 0, so ten connects give 0 to 9 and the next one is
  // refused.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(connect(), i);
  uint32_t index = 999;
  EXPECT_EQ(p.connect(&index), 1280u);
  EXPECT_TRUE(g_pluginLog.empty());
  // disconnect takes no index: it gives up all ten slots at once, and numbering starts again at 0.
  EXPECT_EQ(p.disconnect(), 0u);
  EXPECT_EQ(connect(), 0u);
}

TEST_F(PostgresPlugin, IndexNotBelowTheCountIsACriticalLine) {
  // The first index past the open connections: with one connection at index 0 this is 1.
  const uint32_t count = connect() + 1;
  Rows rows;
  const uint32_t offsets[] = {0};
  Source none;
  EXPECT_EQ(exec(count, "SELECT 1"), 1280u);
  EXPECT_EQ(open(count, "SELECT 1", rows), 1280u);
  EXPECT_EQ(p.bulkInsert(count, "x", "", 0, offsets, &Source::pull, &none), 1280u);
  // This export has no error code, so a bad index looks like a missing table; only the log line
  // tells the two apart.
  EXPECT_EQ(p.tableExists(count, "t"), 0);
  EXPECT_EQ(countLogLines("getDBConnection failed getting db connection", 0), 4u);
  EXPECT_EQ(g_pluginLog.size(), 4u);
  EXPECT_STREQ(p.lastError(0), "");
}

TEST_F(PostgresPlugin, ExecReturningIdsAffectedRowsAndFailures) {
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (id BIGSERIAL PRIMARY KEY, name TEXT, n INTEGER)"), 0u);
  uint64_t id = 0;
  int32_t affected = 0;
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('a', 1)", "id", &id, &affected), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(affected, 1);
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('b', NULL)", "id", &id), 0u);
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(exec(c, "INSERT INTO t (name) VALUES ('c')", "", &id), 0u);
  EXPECT_EQ(id, 4242u);  // no id column: the insert id is left alone
  // Only row 'a' has n = 1, the other two hold NULL, so one row matches although its value stays
  // the same.
  ASSERT_EQ(exec(c, "UPDATE t SET n = 1 WHERE n = 1", "", nullptr, &affected), 0u);
  EXPECT_EQ(affected, 1);  // matched rows count, changed or not

  // A statement that returns no row for the id column, and a NULL id.
  EXPECT_EQ(exec(c, "UPDATE t SET n = 2 WHERE id = 99", "id"), 1280u);
  // Row 1 exists, so unlike the update before it this one does return a row, but the id in it is
  // NULL. Both cases must fail rather than report an id of 0.
  EXPECT_EQ(exec(c, "UPDATE t SET n = 2 WHERE id = 1", "NULL::BIGINT"), 1280u);
  EXPECT_EQ(countLogLines("exec threw exception ", 1), 2u);
  // Emptied so that the size check below sees only the line of the misspelt statement.
  g_pluginLog.clear();
  EXPECT_EQ(exec(c, "SELEKT 1"), 1280u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_NE(g_pluginLog[0].first.find(" with sql of SELEKT 1"), std::string::npos);
  EXPECT_STREQ(p.lastError(c), "");  // reasons go to the log only
}

TEST_F(PostgresPlugin, OpenStreamsColumnsRowsAndNulls) {
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (id BIGSERIAL PRIMARY KEY, name TEXT, n INTEGER)"), 0u);
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('a', 1), ('', NULL)"), 0u);
  Rows rows;
  int32_t affected = -1;
  uint64_t id = 1;
  // For a SELECT the affected count is the number of rows. id starts at 1 so that the 0 expected
  // below proves that open writes it.
  ASSERT_EQ(open(c, "SELECT id, name AS \"Name\", n FROM t ORDER BY id", rows, &affected, &id), 0u);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "Name", "n"}));
  ASSERT_EQ(rows.values.size(), 2u);
  EXPECT_EQ(rows.values[0], (std::vector<std::string>{"1", "a", "1"}));
  EXPECT_EQ(rows.nulls[1], (std::vector<bool>{false, false, true}));  // '' is not NULL
  EXPECT_EQ(affected, 2);
  EXPECT_EQ(id, 0u);

  Rows none;
  ASSERT_EQ(open(c, "SELECT id FROM t WHERE id < 0", none), 0u);
  // Column names arrive even when no row follows, so a caller can tell an empty result from a
  // statement without one.
  EXPECT_EQ(none.columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none.values.empty());

  // A statement without a result set: no columns, no rows, the count.
  Rows update;
  ASSERT_EQ(open(c, "UPDATE t SET n = 3", update, &affected), 0u);
  EXPECT_TRUE(update.columnsCalled);
  EXPECT_TRUE(update.columns.empty());
  EXPECT_TRUE(update.values.empty());
  EXPECT_EQ(affected, 2);

  // Preset to 5 to show that a call refused for its null row callback still sets both out
  // parameters to 0.
  int32_t a = 5;
  uint64_t i = 5;
  EXPECT_EQ(p.open(c, "SELECT 1", &Rows::onColumns, nullptr, &none, &a, &i), 1280u);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(open(c, "SELECT nothing FROM t", none), 1280u);
  EXPECT_EQ(countLogLines("open_2 threw exception ", 1), 1u);
}

TEST_F(PostgresPlugin, TableCheckBindsTheGivenName) {
  const uint32_t c = connect();
  EXPECT_EQ(p.tableExists(c, "channels"), 0);
  ASSERT_EQ(exec(c, "CREATE TABLE channels (channel_id BIGSERIAL PRIMARY KEY)"), 0u);
  ASSERT_EQ(exec(c, "CREATE TABLE other (a INTEGER)"), 0u);
  EXPECT_EQ(p.tableExists(c, "channels"), 1);
  EXPECT_EQ(p.tableExists(c, "other"), 1);
  EXPECT_EQ(p.tableExists(c, "absent"), 0);
  // The name is compared as a value. Pasted into the query text, its quote would end the literal
  // and the OR would make the condition true for some table.
  EXPECT_EQ(p.tableExists(c, "x' OR '1'='1"), 0);
  // Under LIKE the underscore would match the "n" of the existing table channels and give 1.
  EXPECT_EQ(p.tableExists(c, "chan_els"), 0);  // no pattern matching
}

TEST_F(PostgresPlugin, BrokenConnectionIsReplacedAndTheStatementRetried) {
  const uint32_t victim = connect();
  const uint32_t killer = connect();
  ASSERT_EQ(exec(victim, "CREATE TABLE t (v TEXT)"), 0u);

  killBackend(victim, killer);
  ASSERT_EQ(exec(victim, "INSERT INTO t VALUES ('exec')"), 0u);
  EXPECT_EQ(countLogLines("exec detected broken, may retry ", 1), 1u);

  killBackend(victim, killer);
  Rows rows;
  ASSERT_EQ(open(victim, "SELECT v FROM t", rows), 0u);
  EXPECT_EQ(countLogLines("open_2 broken connection, may retry (5/5) ", 1), 1u);
  // Exactly one row also shows that the retried insert above took effect once, not twice.
  EXPECT_EQ(rows.values, (std::vector<std::vector<std::string>>{{"exec"}}));

  killBackend(victim, killer);
  const std::string head = "INSERT INTO t (v) VALUES ()";
  // Offsets into the texts: first where further rows are added to head (27, its end), then where
  // each value of the first row goes (26, between the brackets), then the same place in the repeat
  // part ",()" (2). The statement becomes INSERT INTO t (v) VALUES ('bulk1'),('bulk2').
  const uint32_t offsets[] = {static_cast<uint32_t>(head.size()), static_cast<uint32_t>(head.size() - 1), 2};
  Source source{{{"'bulk1'"}, {"'bulk2'"}}};
  ASSERT_EQ(p.bulkInsert(victim, head.c_str(), ",()", 1, offsets, &Source::pull, &source), 0u);
  EXPECT_EQ(countLogLines("bulk insert broken, may retry ", 1), 1u);
  // Two rows and the call that finds no more make 3. A retry that pulled again would find the
  // source used up, so the plug-in has to send again what it already collected.
  EXPECT_EQ(source.calls, 3u);  // the rows were pulled once
  EXPECT_EQ(scalar(killer, "SELECT COUNT(*) FROM t"), "3");
}

TEST_F(PostgresPlugin, BrokenConnectionInsideATransactionIsNotTriedAgain) {
  const uint32_t victim = connect();
  const uint32_t killer = connect();
  ASSERT_EQ(exec(victim, "CREATE TABLE t (v TEXT)"), 0u);
  ASSERT_EQ(exec(victim, "INSERT INTO t VALUES ('kept')"), 0u);

  // A property save: delete, then insert, in one transaction. The connection
  // dies between the two: the insert must not run on its own on the fresh
  // connection, and the server has rolled the delete back. Going back to a
  // savepoint before leaves the transaction open.
  ASSERT_EQ(exec(victim, "BEGIN"), 0u);
  ASSERT_EQ(exec(victim, "DELETE FROM t"), 0u);
  ASSERT_EQ(exec(victim, "SAVEPOINT inner_change"), 0u);
  ASSERT_EQ(exec(victim, "INSERT INTO t VALUES ('inner')"), 0u);
  ASSERT_EQ(exec(victim, "ROLLBACK TO SAVEPOINT inner_change"), 0u);
  killBackend(victim, killer);
  EXPECT_EQ(exec(victim, "INSERT INTO t VALUES ('half')"), 1280u);
  EXPECT_EQ(countLogLines("connection broken inside a transaction, statement not tried again", 1), 1u);
  // The server dropped the transaction with the connection, yet ROLLBACK answers 0, so a caller's
  // usual clean-up works. It also ends the state in which statements are not retried.
  EXPECT_EQ(exec(victim, "ROLLBACK"), 0u);
  // Only the row from before BEGIN is there: the delete was undone, and neither 'inner' nor 'half'
  // was stored.
  EXPECT_EQ(scalar(killer, "SELECT string_agg(v, ',') FROM t"), "kept");

  // Outside a transaction the slot is retried as before.
  killBackend(victim, killer);
  EXPECT_EQ(exec(victim, "INSERT INTO t VALUES ('after')"), 0u);
  EXPECT_EQ(scalar(killer, "SELECT COUNT(*) FROM t"), "2");
}

TEST_F(PostgresPlugin, BulkInsertSendsOneStatementAndNothingWithoutRows) {
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (sid INTEGER, k INTEGER, v TEXT)"), 0u);
  const std::string head = "INSERT INTO t (sid, k, v) VALUES (7, , );";
  const std::string row = ",(7, , )";
  const uint32_t at = static_cast<uint32_t>(head.find("(7, , )"));
  // With "(7, , )" starting at 33 the offsets are 40, 37, 39, 5, 7. Further rows go in at 40,
  // before the semicolon; k goes before the second comma and v before the closing bracket. In the
  // repeat part both places lie one further on, because of its leading comma. Row 0 becomes (7, 0,
  // 'v0').
  const uint32_t offsets[] = {static_cast<uint32_t>(head.size() - 1), at + 4, at + 6, 5, 7};
  Source source;
  for (int i = 0; i < 2000; ++i) source.rows.push_back({std::to_string(i), "'v" + std::to_string(i) + "'"});
  ASSERT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &source), 0u);
  // k runs from 0 to 1999, which sums to 1999 * 2000 / 2 = 1999000; a lost or doubled row would
  // change the count or the sum.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) || ' ' || SUM(k) || ' ' || MAX(sid) FROM t"), "2000 1999000 7");

  Source empty;
  // No rows is a success. Sending head with its value places still empty would be a syntax error.
  ASSERT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &empty), 0u);
  // The unquoted oops is read as a column name, so the second row breaks the statement, and the
  // valid first row must not stay either.
  Source clash{{{"1", "'x'"}, {"oops", "'y'"}}};
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 2, offsets, &Source::pull, &clash), 1280u);
  EXPECT_EQ(countLogLines("exec threw exception ", 1), 1u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), "2000");  // one statement: none of it stayed
}

TEST_F(PostgresPlugin, TimingLinesOnlyWhenLoggingIsOn) {
  uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (v INTEGER)"), 0u);
  Rows rows;
  ASSERT_EQ(open(c, "SELECT v FROM t", rows), 0u);
  EXPECT_TRUE(g_pluginLog.empty());

  p.shutdown();
  // The switch is read from the settings at init, hence the shutdown first. The table lives in the
  // database and is still there, but connections have to be made anew.
  initOn(database, "logging = yes\n");
  c = connect();
  ASSERT_EQ(exec(c, "INSERT INTO t VALUES (1)"), 0u);
  ASSERT_EQ(open(c, "SELECT v FROM t", rows), 0u);
  const std::string head = "INSERT INTO t VALUES ()";
  const uint32_t offsets[] = {static_cast<uint32_t>(head.size()), static_cast<uint32_t>(head.size() - 1), 2};
  Source source{{{"2"}}};
  ASSERT_EQ(p.bulkInsert(c, head.c_str(), ",()", 1, offsets, &Source::pull, &source), 0u);
  EXPECT_EQ(countLogLines("INSERT INTO t VALUES (1) took ", 1), 1u);
  EXPECT_EQ(countLogLines("open_2 0 5 SELECT v FROM t took ", 4), 1u);
  // The bulk line shows head with one repeat part and no values, however many rows were sent; here
  // it was a single one.
  EXPECT_EQ(countLogLines("bulk_insert of INSERT INTO t VALUES (),() took ", 4), 1u);
  EXPECT_EQ(g_pluginLog.size(), 3u);
}

// Settings values with blanks, quotes and backslashes reach the server as
// they are: every connection-string value is quoted.
TEST_F(PostgresPlugin, ConnectionStringValuesAreQuoted) {
  // Roles belong to the whole server, not to one database, so the name is derived from the scratch
  // database's to keep it distinct.
  const std::string role = database + "_r";
  // A quote, a backslash, a blank and an equals sign: each has a meaning in a connection string
  // and would cut or change an unquoted value.
  const std::string password = "p'w\\d x=1";
  const std::string spaced = database + " two";
  const uint32_t c = connect();
  std::string quotedPassword;
  // For the SQL literal only the quote is doubled, p'w becoming p''w; the ini file below gets the
  // password unchanged.
  for (char ch : password) quotedPassword += ch == '\'' ? std::string("''") : std::string(1, ch);
  ASSERT_EQ(exec(c, "CREATE ROLE " + role + " LOGIN PASSWORD '" + quotedPassword + "'"), 0u);
  ASSERT_EQ(exec(c, "CREATE DATABASE \"" + spaced + "\" OWNER " + role), 0u);
  p.shutdown();

  const auto ini = dir.path() / "quoted.ini";
  writeSettingsFile(ini, "[config]\nhost = " + service->host + "\nport = " + service->port + "\nusername = " + role +
                             "\npassword = \"" + password + "\"\ndatabase = " + spaced + "\n");
  ASSERT_EQ(p.init(recordPluginLog, ini.c_str()), 0u);
  const uint32_t own = connect();
  EXPECT_EQ(scalar(own, "SELECT current_database() || '|' || current_user"), spaced + "|" + role);
  EXPECT_EQ(scalar(own, "SHOW standard_conforming_strings"), "on");
  p.shutdown();

  writeSettingsFile(ini, "[config]\nhost = " + service->host + "\nport = " + service->port + "\nusername = " + role +
                             "\npassword = wrong\ndatabase = " + spaced + "\n");
  ASSERT_EQ(p.init(recordPluginLog, ini.c_str()), 0u);
  uint32_t index = 9;
  EXPECT_EQ(p.connect(&index), 1280u);
  ASSERT_EQ(countLogLines("make_connection had broken connect ", 1), 1u);
  // The reason for a failed login is logged, but the password must not appear in any line.
  for (const auto& line : g_pluginLog) EXPECT_EQ(line.first.find("wrong"), std::string::npos);
  p.shutdown();

  initOn(database);
  const uint32_t again = connect();
  // The database goes first, since a role that still owns one cannot be dropped.
  EXPECT_EQ(exec(again, "DROP DATABASE \"" + spaced + "\" WITH (FORCE)"), 0u);
  EXPECT_EQ(exec(again, "DROP ROLE " + role), 0u);
}

// The plug-in pins standard_conforming_strings for its connections, so a
// backslash in a quoted text stays one character even on a server (or
// database) configured the old way.
TEST_F(PostgresPlugin, BackslashIsPlainWhateverTheServerDefault) {
  uint32_t c = connect();
  // A database setting applies to sessions started afterwards, so the plug-in must reconnect
  // before the check means anything.
  ASSERT_EQ(exec(c, "ALTER DATABASE " + database + " SET standard_conforming_strings = off"), 0u);
  p.shutdown();
  initOn(database);
  c = connect();
  EXPECT_EQ(scalar(c, "SHOW standard_conforming_strings"), "on");
  ASSERT_EQ(exec(c, "CREATE TABLE t (v TEXT)"), 0u);
  // With the setting off, the last backslash would escape the closing quote and leave the text
  // unterminated.
  ASSERT_EQ(exec(c, "INSERT INTO t VALUES ('a\\b\\')"), 0u);
  EXPECT_EQ(scalar(c, "SELECT v || '|' || length(v) FROM t"), "a\\b\\|4");
}

// A slot whose connection broke and could not be reopened is opened again on
// its next use, once the server lets it in again.
TEST_F(PostgresPlugin, DeadSlotIsReopenedOnItsNextUse) {
  const std::string role = database + "_r";
  const uint32_t admin = connect();
  // SUPERUSER lets the role change its own login right and end the other session.
  ASSERT_EQ(exec(admin, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw' SUPERUSER"), 0u);
  p.shutdown();
  const auto ini = dir.path() / "role.ini";
  writeSettingsFile(ini, "[config]\nhost = " + service->host + "\nport = " + service->port + "\nusername = " + role +
                             "\npassword = pw\ndatabase = " + database + "\n");
  ASSERT_EQ(p.init(recordPluginLog, ini.c_str()), 0u);
  const uint32_t victim = connect();
  const uint32_t other = connect();

  // NOLOGIN stops new logins only. The session of other goes on, and it is the one that later lets
  // the role in again.
  ASSERT_EQ(exec(other, "ALTER ROLE " + role + " NOLOGIN"), 0u);
  killBackend(victim, other);
  EXPECT_EQ(exec(victim, "SELECT 1"), 1280u);
  EXPECT_EQ(countLogLines("exec detected broken, may retry ", 1), 1u);
  EXPECT_EQ(countLogLines("make_connection had broken connect ", 1), 2u);  // replace, then reopen
  Rows rows;
  EXPECT_EQ(open(victim, "SELECT 1", rows), 1280u);

  ASSERT_EQ(exec(other, "ALTER ROLE " + role + " LOGIN"), 0u);
  g_pluginLog.clear();
  // The slot opens itself without a new connect call, and the recovery leaves no line in the log.
  EXPECT_EQ(scalar(victim, "SELECT 2"), "2");
  EXPECT_TRUE(g_pluginLog.empty());

  p.shutdown();
  // A session cannot drop the role it is logged in as, so the service account is used again.
  initOn(database);
  EXPECT_EQ(exec(connect(), "DROP ROLE " + role), 0u);
}

}  // namespace
}  // namespace plugintest
