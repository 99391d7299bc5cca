// The SQLite plug-in through its exports, loaded from the built library the
// way the server loads it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/common/kl3dbplugin.h"
#include "plugins/plugin_exports.h"
#include "server/database/plugin_database.h"
#include "server/db_test_support.h"

namespace {

// The plug-in takes its log callback as a bare function pointer with no context, so the lines land
// in a global that the tests read back. SetUp empties it, since lines would otherwise carry over
// from one test to the next.
std::vector<std::pair<std::string, int32_t>> g_pluginLog;
void recordLog(const char* text, int32_t level) { g_pluginLog.emplace_back(text, level); }

// Collected result of an open.
struct Rows {
  // Filled by onColumns and then used by onRow as the number of values in a row, so the columns
  // must arrive before the first row. A second result collected in the same object would append
  // its names here and make onRow read too many values; use a fresh Rows for each result that is
  // checked.
  std::vector<std::string> columns;
  std::vector<std::vector<const char*>> pointers;  // only null-ness is kept valid
  std::vector<std::vector<std::string>> values;

  static void onColumns(uint32_t count, const char* const* names, void* context) {
    auto* self = static_cast<Rows*>(context);
    for (uint32_t i = 0; i < count; ++i) self->columns.emplace_back(names[i]);
  }
  // Copies each value by its length, so bytes after an embedded zero are kept. NULL and '' both
  // become an empty string in `values`; only `pointers` tells them apart.
  static void onRow(const char* const* values, const uint64_t* lengths, void* context) {
    auto* self = static_cast<Rows*>(context);
    std::vector<std::string> row;
    std::vector<const char*> pointers;
    for (size_t i = 0; i < self->columns.size(); ++i) {
      pointers.push_back(values[i]);
      row.emplace_back(values[i] != nullptr ? std::string(values[i], lengths[i]) : std::string());
      // A NULL has to come with length 0, not with a length left from an earlier value.
      if (values[i] == nullptr) {
        EXPECT_EQ(lengths[i], 0u);
      }
    }
    self->pointers.push_back(pointers);
    self->values.push_back(row);
  }
};

// Row source handing out "(n)" style single values.
struct Source {
  std::vector<std::string> values;
  size_t next = 0;
  // Hands out pointers into `values`, so the Source must outlive the bulk insert and stay
  // unchanged while it runs. With nothing left, or nothing to begin with, it returns 0 and writes
  // neither output.
  static int32_t pull(uint8_t, const char** values, int32_t* lengths, void* context) {
    auto* self = static_cast<Source*>(context);
    if (self->next == self->values.size()) return 0;
    values[0] = self->values[self->next].data();
    lengths[0] = static_cast<int32_t>(self->values[self->next].size());
    ++self->next;
    return 1;
  }
};

// TearDown shuts the plug-in down even after a failed ASSERT, so no connection reaches the next
// test. It runs before the fixture's members are destroyed, so the temp dir still exists while the
// database files are being closed.
class SqlitePlugin : public ::testing::Test {
 protected:
  const plugintest::PluginExports& p = plugintest::PluginExports::get("kl3db_sqlite3");

  void SetUp() override { g_pluginLog.clear(); }
  void TearDown() override { p.shutdown(); }

  std::string iniPath() const { return (dir.path() / "kl3db_sqlite3.ini").string(); }

  // Init with an ini file naming a database in the temp dir.
  void initWith(const std::string& extra = "busy_timeout = 0\n") {
    // The default extra line asks for no waiting on a lock, so the lock test gets its answer at
    // once instead of after a delay.
    dbtest::writeFile(iniPath(), "[config]\ndatabase = " + (dir.path() / "test.sqlitedb").string() + "\n" + extra);
    // ASSERT needs a void function, which is why this helper returns nothing; the helpers that
    // return a code or an index use EXPECT or hand the code to the caller.
    ASSERT_EQ(p.init(recordLog, iniPath().c_str()), 0u);
  }

  uint32_t connect() {
    // 999 lies outside the indexes 0 to 99 that the plug-in gives out, so an index it left
    // unwritten shows up in the test.
    uint32_t index = 999;
    EXPECT_EQ(p.connect(&index), 0u);
    return index;
  }

  uint32_t exec(uint32_t index, const char* sql, const char* column = "", uint64_t* insertIdOut = nullptr,
                int32_t* affectedOut = nullptr) {
    // Starts at -1, which no statement reports as its row count, so an untouched count is visible.
    // Both outputs are passed on even when the statement failed.
    int32_t affected = -1;
    uint64_t insertId = 0;
    const uint32_t code = p.exec(index, sql, column, &affected, &insertId);
    if (insertIdOut) *insertIdOut = insertId;
    if (affectedOut) *affectedOut = affected;
    return code;
  }

  uint32_t open(uint32_t index, const char* sql, Rows& rows) {
    // The count and the insert id are only there because the export wants them; tests that check
    // these values go through exec.
    int32_t affected = -1;
    uint64_t insertId = 7;
    return p.open(index, sql, &Rows::onColumns, &Rows::onRow, &rows, &affected, &insertId);
  }

  dbtest::TempDir dir;
};

TEST_F(SqlitePlugin, ReportsItsFacts) {
  EXPECT_STREQ(p.shortName(), "sqlite3");
  EXPECT_EQ(p.apiVersion(), 3u);
  EXPECT_STREQ(p.version(), "1");
  EXPECT_NE(std::string(p.name()).find("SQLite3 plugin, version 1"), std::string::npos);
}

// A plain TEST, since it looks at the library's symbols and needs no init. The comparison is for
// equality, so an extra exported symbol fails it as well as a missing one.
TEST(SqlitePluginLibrary, ExportsExactlyTheThirteenFunctions) {
  EXPECT_EQ(plugintest::definedExports("kl3db_sqlite3"), plugintest::kPluginExportNames);
}

TEST_F(SqlitePlugin, WithoutIniFileTheDefaultsServe) {
  // The default database is a relative file name, so the test moves to the temp dir to keep the
  // file out of the real working directory. The directory belongs to the whole process and is put
  // back afterwards.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A null path and an empty one both mean that no ini file is named, and a second init straight
  // after the first is accepted.
  EXPECT_EQ(p.init(recordLog, nullptr), 0u);
  EXPECT_EQ(p.init(recordLog, ""), 0u);
  uint32_t index = 9;
  EXPECT_EQ(p.connect(&index), 0u);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kl3server.sqlitedb"));
  p.shutdown();
  std::filesystem::current_path(previous);
  EXPECT_TRUE(g_pluginLog.empty());
}

TEST_F(SqlitePlugin, NamedIniFileThatCannotBeLoaded) {
  const std::string path = (dir.path() / "missing.ini").string();
  // Unlike a path that is null or empty, a named file has to load: init fails and logs exactly one
  // line, at level 1.
  EXPECT_EQ(p.init(recordLog, path.c_str()), 2052u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_EQ(g_pluginLog[0], std::make_pair("INI file " + path + " could not be loaded", 1));
}

// The file holds password and key hashes: a new one (with its -wal and -shm)
// is for the owner alone whatever the umask; an existing one keeps its mode.
TEST_F(SqlitePlugin, NewDatabaseFilesAreOwnerOnlyAndAnExistingFileKeepsItsMode) {
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "test.sqlitedb";
  struct Case {
    const char* name;
    bool existing;
    fs::perms expected;
  };
  const Case cases[] = {
      {"new", false, fs::perms::owner_read | fs::perms::owner_write},
      {"existing 0640", true, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
  };
  // With the mask at 0 nothing strips permission bits, so a new file ends up as 0600 only if the
  // plug-in itself asks for that. The mask belongs to the whole process and is restored after the
  // loop.
  const mode_t previousMask = umask(0);
  for (const Case& c : cases) {
    // Both cases use the same path, so the files of the case before must go, or the "new" case
    // would not start from nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    if (c.existing) {
      // SQLite takes an empty file as an empty database, so this one opens normally with the mode
      // set on the next line.
      dbtest::writeFile(file.string(), "");
      fs::permissions(file, c.expected);
    }
    initWith();
    // The -wal and -shm files appear once the database is written to, and SQLite removes them when
    // the last connection closes. That is why their modes are checked before the shutdown.
    ASSERT_EQ(exec(connect(), "CREATE TABLE t (a INTEGER)"), 0u) << c.name;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path path = file.string() + suffix;
      ASSERT_TRUE(fs::exists(path)) << c.name << suffix;
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, c.expected) << c.name << suffix;
    }
    p.shutdown();
  }
  umask(previousMask);
}

TEST_F(SqlitePlugin, DatabaseThatCannotBeOpenedFailsTheConnect) {
  const std::string path = (dir.path() / "no/such/dir/x.sqlitedb").string();
  dbtest::writeFile(iniPath(), "[config]\ndatabase=" + path + "\n");
  // Init only reads the settings; the bad path shows at the first connect.
  ASSERT_EQ(p.init(recordLog, iniPath().c_str()), 0u);
  uint32_t index = 999;
  EXPECT_EQ(p.connect(&index), 1280u);
  ASSERT_EQ(g_pluginLog.size(), 1u);
  EXPECT_EQ(g_pluginLog[0].second, 1);
  // rfind at position 0 tests for a prefix. The text after the colon is left open because it gives
  // the cause in words this test does not fix.
  EXPECT_EQ(g_pluginLog[0].first.rfind("unable to open database " + path + ": ", 0), 0u);
}

TEST_F(SqlitePlugin, HundredConnectionsThenQuietRefusal) {
  initWith();
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(connect(), i);
  uint32_t index = 999;
  // The 101st connect fails with the same code as a database that cannot be opened, but without a
  // log line.
  EXPECT_EQ(p.connect(&index), 1280u);
  EXPECT_TRUE(g_pluginLog.empty());
  EXPECT_EQ(p.disconnect(), 0u);
  EXPECT_EQ(connect(), 0u);  // indexes start again after disconnect
}

TEST_F(SqlitePlugin, IndexNotBelowTheCountIsACriticalLine) {
  initWith();
  // One past the only index in use, here 1, so the test hits the boundary itself.
  const uint32_t count = connect() + 1;
  Rows rows;
  const uint32_t offsets[] = {0};
  Source none;
  EXPECT_EQ(exec(count, "SELECT 1"), 1280u);
  EXPECT_EQ(open(count, "SELECT 1", rows), 1280u);
  EXPECT_EQ(p.bulkInsert(count, "x", "", 0, offsets, &Source::pull, &none), 1280u);
  // This export answers yes or no and has no error code, so a bad index looks like a missing
  // table; only the log line tells them apart.
  EXPECT_EQ(p.tableExists(count, "t"), 0);
  ASSERT_EQ(g_pluginLog.size(), 4u);
  for (const auto& line : g_pluginLog)
    EXPECT_EQ(line, std::make_pair(std::string("getDBConnection failed getting db connection"), 0));
}

TEST_F(SqlitePlugin, StatementsResultsNullsAndErrors) {
  initWith();
  const uint32_t c = connect();
  EXPECT_EQ(p.tableExists(c, "t"), 0);
  ASSERT_EQ(exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, n INTEGER);"), 0u);
  EXPECT_EQ(p.tableExists(c, "t"), 1);
  // The name must be matched as one literal. Pasted unescaped into a query, its quotes would make
  // the condition true and the answer 1.
  EXPECT_EQ(p.tableExists(c, "t' OR '1'='1"), 0);

  uint64_t insertId = 0;
  int32_t affected = 0;
  // Two rows go in with ids 1 and 2, and the id expected back is the first. SQLite's own
  // last-insert id would be 2, so naming the column matters here.
  ASSERT_EQ(exec(c, "INSERT INTO t (name, n) VALUES ('a', 1), ('b', NULL) ", " id", &insertId, &affected), 0u);
  EXPECT_EQ(insertId, 1u);  // the first generated value
  EXPECT_EQ(affected, 2);
  ASSERT_EQ(exec(c, "INSERT INTO t (name) VALUES (NULL);", "", &insertId), 0u);
  EXPECT_EQ(insertId, 3u);
  ASSERT_EQ(exec(c, "UPDATE t SET n = 5 WHERE n IS NULL", "", nullptr, &affected), 0u);
  // Two rows have no n: 'b', which was given NULL, and the third row, which never set it.
  EXPECT_EQ(affected, 2);

  Rows rows;
  ASSERT_EQ(open(c, "SELECT id, name AS Name, n FROM t ORDER BY id", rows), 0u);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "Name", "n"}));
  ASSERT_EQ(rows.values.size(), 3u);
  EXPECT_EQ(rows.values[0], (std::vector<std::string>{"1", "a", "1"}));
  EXPECT_EQ(rows.pointers[2][1], nullptr);  // NULL arrives as a null pointer

  Rows none;
  ASSERT_EQ(open(c, "SELECT id FROM t WHERE id < 0", none), 0u);
  // The column names arrive even when no row does.
  EXPECT_EQ(none.columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none.values.empty());

  EXPECT_EQ(exec(c, "SELEKT 1"), 1280u);
  EXPECT_NE(std::string(p.lastError(c)).find("syntax error"), std::string::npos);
  Rows two;
  EXPECT_EQ(open(c, "SELECT 1; DELETE FROM t", two), 1280u);
  EXPECT_STREQ(p.lastError(c), "one statement expected");
  // An index without a connection gets an empty text here and, unlike in the statement calls, no
  // log line.
  EXPECT_STREQ(p.lastError(c + 1), "");
  EXPECT_TRUE(g_pluginLog.empty());  // statement failures are left to getlasterror
}

TEST_F(SqlitePlugin, LockHeldByAnotherConnectionMakesOpenBusyAndExecFail) {
  initWith();
  const uint32_t holder = connect();
  const uint32_t other = connect();
  ASSERT_EQ(exec(holder, "CREATE TABLE t (a)"), 0u);
  // IMMEDIATE takes the write lock at once, before any row is written, so the other connection
  // meets it on its first insert.
  ASSERT_EQ(exec(holder, "BEGIN IMMEDIATE"), 0u);
  Rows rows;
  // The same lock gives two codes: open reports 1285 for busy, while exec reports the general
  // failure 1280.
  EXPECT_EQ(open(other, "INSERT INTO t VALUES (1)", rows), 1285u);
  EXPECT_EQ(exec(other, "INSERT INTO t VALUES (1)"), 1280u);
  EXPECT_EQ(open(other, "SELECT COUNT(*) FROM t", rows), 0u);  // readers go on
  ASSERT_EQ(exec(holder, "COMMIT"), 0u);
  Rows after;
  EXPECT_EQ(open(other, "INSERT INTO t VALUES (1)", after), 0u);
}

// A failure that ended the transaction by itself (here RAISE(ROLLBACK) in a
// trigger) leaves nothing to roll back; the caller's ROLLBACK still
// succeeds, as it does on the other databases. Inside a transaction it undoes.
TEST_F(SqlitePlugin, RollbackSucceedsWhenTheTransactionIsAlreadyGone) {
  initWith();
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (v TEXT)"), 0u);
  ASSERT_EQ(exec(c,
                 "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v = 'no' "
                 "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"),
            0u);
  ASSERT_EQ(exec(c, "BEGIN"), 0u);
  ASSERT_EQ(exec(c, "INSERT INTO t VALUES ('undone')"), 0u);
  // RAISE(ROLLBACK) undoes the whole transaction, 'undone' included, so the next statement runs
  // with none open.
  EXPECT_EQ(exec(c, "INSERT INTO t VALUES ('no')"), 1280u);
  // Lower case, blanks around it and a semicolon still count as a plain ROLLBACK.
  EXPECT_EQ(exec(c, " rollback; "), 0u);
  EXPECT_EQ(exec(c, "ROLLBACK TO SAVEPOINT nothing"), 1280u);  // only a plain ROLLBACK
  ASSERT_EQ(exec(c, "BEGIN"), 0u);
  ASSERT_EQ(exec(c, "INSERT INTO t VALUES ('undone too')"), 0u);
  EXPECT_EQ(exec(c, "ROLLBACK"), 0u);
  Rows rows;
  ASSERT_EQ(open(c, "SELECT COUNT(*) FROM t", rows), 0u);
  // Zero rows: the trigger undid the first insert, the explicit ROLLBACK the second.
  EXPECT_EQ(rows.values[0][0], "0");
}

TEST_F(SqlitePlugin, BulkInsertSplitsLongInsertsInsideOneTransaction) {
  initWith();
  const uint32_t c = connect();
  ASSERT_EQ(exec(c, "CREATE TABLE t (v TEXT PRIMARY KEY)"), 0u);
  const std::string head = "INSERT INTO t (v) VALUES ();";
  const std::string row = ",()";
  // Positions for splicing text in: 27 in the 28-character head is just before the semicolon,
  // where further rows go; 26 is between its parentheses, for the first value; 2 is between the
  // parentheses of ",()". Two values thus give VALUES ('0x...'),('1x...');.
  const uint32_t offsets[] = {static_cast<uint32_t>(head.size() - 1), static_cast<uint32_t>(head.size() - 2), 2};
  Source many;
  // The values carry their own quotes, as they go into the statement as SQL text. With the three
  // characters of ",()" the rows come to about 1.49 million bytes, past the 1,048,576 of one
  // statement.
  for (int i = 0; i < 30000; ++i) many.values.push_back("'" + std::to_string(i) + std::string(40, 'x') + "'");
  ASSERT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 1, offsets, &Source::pull, &many), 0u);
  Rows count;
  ASSERT_EQ(open(c, "SELECT COUNT(*) FROM t", count), 0u);
  EXPECT_EQ(count.values[0][0], "30000");  // more than one statement's worth (1 MiB)

  Source clash;
  for (int i = 0; i < 30000; ++i) clash.values.push_back("'new" + std::to_string(i) + std::string(40, 'y') + "'");
  // By the time this key clashes an earlier statement has already run, so the count below shows
  // whether its rows were undone too.
  clash.values.push_back(many.values[0]);  // duplicate key in the last statement
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 1, offsets, &Source::pull, &clash), 1280u);
  EXPECT_NE(std::string(p.lastError(c)).find("UNIQUE"), std::string::npos);
  Rows still;
  ASSERT_EQ(open(c, "SELECT COUNT(*) FROM t", still), 0u);
  EXPECT_EQ(still.values[0][0], "30000");  // none of the failed insert's rows stayed

  // No rows is a success. The head as it stands, with empty parentheses, would be a syntax error
  // in SQLite, so it must not be run.
  Source empty;
  EXPECT_EQ(p.bulkInsert(c, head.c_str(), row.c_str(), 1, offsets, &Source::pull, &empty), 0u);
}

}  // namespace
