// Values that must survive every database plug-in byte for byte, through a
// plain statement and through a bulk insert. Each plug-in adds itself to the
// table of back ends below; the network ones work in a scratch database on
// the test servers (skipped without them, unless they are required).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "plugins/network_plugin_fixture.h"
#include "server/database/database_query.h"
#include "server/database/plugin_database.h"
#include "server/db_test_support.h"

namespace {

struct Backend {
  const char* plugin;
  // Ini file text for a database in the given directory (file databases).
  std::string (*iniFor)(const std::string& dir);
  const char* createValueTable;
  const plugintest::PluginKind* server;  // null for a file database
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.plugin; }

std::string sqliteIni(const std::string& dir) { return "[config]\ndatabase = " + dir + "/values.sqlitedb\n"; }

const Backend kBackends[] = {
    {"kl3db_sqlite3", sqliteIni, "CREATE TABLE vt (id INTEGER PRIMARY KEY, v TEXT NOT NULL);", nullptr},
    {"kl3db_postgresql", nullptr, "CREATE TABLE vt (id BIGINT PRIMARY KEY, v TEXT NOT NULL);", &plugintest::kPostgres},
    {"kl3db_mariadb", nullptr,
     "CREATE TABLE vt (id BIGINT PRIMARY KEY, v TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL);",
     &plugintest::kMariaDb},
};

const std::vector<std::string> kValues = {
    "x\\' OR 1=1 -- ",
    "a''b",
    "it's",
    "back\\slash",
    "trailing\\",
    "semi;colon",
    ":x:",
    "",
    "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
    "line\nbreak\ttab",
};

class PluginValues : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (const plugintest::PluginKind* server = GetParam().server) {
      ASSERT_NO_FATAL_FAILURE(serviceDatabase.open(server->envPrefix, server->mariadb, "v"));
      if (IsSkipped()) return;
      ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "plugin.ini", serviceDatabase.database().settings()));
    } else {
      ASSERT_NO_FATAL_FAILURE(writeSettingsFile(dir.path() / "plugin.ini", GetParam().iniFor(dir.str())));
    }
    script("vt_create.sql", GetParam().createValueTable);
    script("vt_insert.sql", "INSERT INTO vt (id, v) VALUES (:id:, :v:);");
    script("vt_bulk.sql", "INSERT INTO vt (id, v) VALUES \n(:id*:, :v*:)\n[[[,(:id*:, :v*:)]]];");
    script("vt_get.sql", "SELECT v FROM vt WHERE id = :id:");
    script("vt_find.sql", "SELECT id FROM vt WHERE v = :v: ORDER BY id");
    script("vt_count.sql", "SELECT COUNT(*) AS n FROM vt");
    dbtest::useDatabasePlugin(GetParam().plugin);
    ResultCode error = 99;
    db = std::make_unique<PluginDatabase>(dir.str() + "/sql/", "create/", (dir.path() / "plugin.ini").string(), error);
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(db->addConnection());
    ASSERT_TRUE(db->addConnection());
  }

  void TearDown() override {
    if (db) db->disconnect();
    db.reset();
    serviceDatabase.close();
  }

  void script(const std::string& name, const std::string& text) { dbtest::writeFile(dir.path() / "sql" / name, text); }

  void makeValueTable() {
    DatabaseQuery create(*db);
    create.setSQL("vt_create.sql");
    ASSERT_EQ(create.execute(), ERROR_ok);
  }

  // The table made, every one of kValues inserted by exec, ids from 1 on.
  void storeEveryValue() {
    ASSERT_NO_FATAL_FAILURE(makeValueTable());
    for (size_t i = 0; i < kValues.size(); ++i) {
      DatabaseQuery insert(*db);
      insert.setSQL("vt_insert.sql");
      insert.setUInt64("id", i + 1);
      insert.setString("v", kValues[i]);
      ASSERT_EQ(insert.execute(), ERROR_ok) << kValues[i];
    }
  }

  std::string stored(uint64_t id) {
    DatabaseQuery query(*db);
    query.setSQL("vt_get.sql");
    query.setUInt64("id", id);
    EXPECT_EQ(query.executeQuery(), ERROR_ok);
    if (query.result().eof()) return "<missing>";
    return std::string(query.result().getString(0));
  }

  // Appends one (id, v) row to a prepared bulk insert of vt.
  static void appendValueRow(DatabaseQueryResult& rows, uint64_t id, const std::string& value) {
    const std::string idText = std::to_string(id);
    const char* values[2];
    uint64_t lengths[2];
    values[rows.columnIndex("id")] = idText.data();
    lengths[rows.columnIndex("id")] = idText.size();
    values[rows.columnIndex("v")] = value.data();
    lengths[rows.columnIndex("v")] = value.size();
    rows.appendRow(values, lengths);
  }

  uint64_t rowCount() {
    DatabaseQuery query(*db);
    query.setSQL("vt_count.sql");
    EXPECT_EQ(query.executeQuery(), ERROR_ok);
    return query.result().getUInt64("n");
  }

  dbtest::TempDir dir;
  dbtest::LogCapture log;
  plugintest::ServiceDatabase serviceDatabase;
  std::unique_ptr<PluginDatabase> db;
};

TEST_P(PluginValues, ComeBackByteForByteThroughExecAndBulk) {
  ASSERT_NO_FATAL_FAILURE(storeEveryValue());

  DatabaseQuery bulk(*db);
  bulk.setSQL("vt_bulk.sql");
  ASSERT_EQ(bulk.prepareBulkInsert({"v"}), ERROR_ok);
  DatabaseQueryResult& rows = bulk.result();
  for (size_t i = 0; i < kValues.size(); ++i) appendValueRow(rows, 1001 + i, kValues[i]);
  ASSERT_EQ(db->db_bulk_insert(bulk.sql(), bulk.repeatPart(), rows), ERROR_ok);

  for (size_t i = 0; i < kValues.size(); ++i) {
    EXPECT_EQ(stored(i + 1), kValues[i]) << "exec, value " << i;
    EXPECT_EQ(stored(1001 + i), kValues[i]) << "bulk, value " << i;
  }
  EXPECT_EQ(rowCount(), 2 * kValues.size());
}

// An insert of many rows made while it runs (a batch at a time, as a
// snapshot deploy streams them): every row arrives, however many statements
// the plug-in cuts it into; one that fails in a later statement leaves none
// of its rows behind.
TEST_P(PluginValues, AStreamedInsertOfManyStatementsIsAllOrNothing) {
  ASSERT_NO_FATAL_FAILURE(makeValueTable());
  const std::string filler(200, 'f');
  // Rows from..to-1; `clash` (when not 0) repeats an id stored before.
  const auto insert = [&](uint64_t from, uint64_t to, uint64_t clash) {
    DatabaseQuery bulk(*db);
    bulk.setSQL("vt_bulk.sql");
    EXPECT_EQ(bulk.prepareBulkInsert({"v"}), ERROR_ok);
    DatabaseQueryResult& rows = bulk.result();
    uint64_t next = from;
    const auto fill = [&] {
      for (int i = 0; i < 500 && next < to; ++i, ++next)
        appendValueRow(rows, next == to - 1 && clash != 0 ? clash : next, filler);
      return next < to || rows.rowCount() > 0;
    };
    fill();
    rows.setBulkRefill([&] { return next < to && fill(); });
    return db->db_bulk_insert(bulk.sql(), bulk.repeatPart(), rows);
  };
  // About 4 MiB of rows: several statements on every plug-in.
  ASSERT_EQ(insert(1, 20001, 0), ERROR_ok);
  EXPECT_EQ(rowCount(), 20000u);
  EXPECT_EQ(stored(20000), filler);
  EXPECT_NE(insert(20001, 40001, 7), ERROR_ok);
  EXPECT_EQ(rowCount(), 20000u);
  EXPECT_EQ(stored(20001), "<missing>");
}

// A quoted value is one value whatever it holds: it finds the rows that hold
// exactly it and nothing else.
TEST_P(PluginValues, QuotedValuesMatchOnlyThemselves) {
  ASSERT_NO_FATAL_FAILURE(storeEveryValue());
  const auto find = [&](const std::string& value) {
    DatabaseQuery query(*db);
    query.setSQL("vt_find.sql");
    query.setString("v", value);
    EXPECT_EQ(query.executeQuery(), ERROR_ok) << value;
    std::vector<uint64_t> ids;
    for (DatabaseQueryResult& r = query.result(); !r.eof(); r.next()) ids.push_back(r.getUInt64("id"));
    return ids;
  };
  for (size_t i = 0; i < kValues.size(); ++i)
    EXPECT_EQ(find(kValues[i]), std::vector<uint64_t>{i + 1}) << "value " << i;
  EXPECT_TRUE(find("\\' OR 1=1 -- ").empty());
  EXPECT_TRUE(find("\\").empty());
  EXPECT_TRUE(find("it\\'s").empty());
}

TEST_P(PluginValues, WorkedBulkExampleStoresBothRows) {
  script("t_create.sql", "CREATE TABLE t (sid INTEGER, k INTEGER, v TEXT);");
  script("t_bulk.sql",
         "-- example bulk insert\nINSERT INTO t (sid, k, v) VALUES \n(:sid:, :k*:, :v*:)\n"
         "[[[,(:sid:, :k*:, :v*:)]]];\n");
  script("t_all.sql", "SELECT sid, k, v FROM t ORDER BY k");
  DatabaseQuery create(*db);
  create.setSQL("t_create.sql");
  ASSERT_EQ(create.execute(), ERROR_ok);

  DatabaseQuery bulk(*db);
  bulk.setSQL("t_bulk.sql");
  bulk.setUInt64("sid", 7);
  ASSERT_EQ(bulk.prepareBulkInsert({"v"}), ERROR_ok);
  const char* first[] = {"1", "a'b"};
  const uint64_t firstLengths[] = {1, 3};
  const char* second[] = {"2", "c"};
  const uint64_t secondLengths[] = {1, 1};
  bulk.result().appendRow(first, firstLengths);
  bulk.result().appendRow(second, secondLengths);
  ASSERT_EQ(db->db_bulk_insert(bulk.sql(), bulk.repeatPart(), bulk.result()), ERROR_ok);

  DatabaseQuery all(*db);
  all.setSQL("t_all.sql");
  ASSERT_EQ(all.executeQuery(), ERROR_ok);
  DatabaseQueryResult& r = all.result();
  ASSERT_EQ(r.rowCount(), 2u);
  EXPECT_EQ(r.getUInt64("sid"), 7u);
  EXPECT_EQ(r.getInt("k"), 1);
  EXPECT_EQ(r.getString(r.columnIndex("v")), "a'b");
  r.next();
  EXPECT_EQ(r.getInt("k"), 2);
  EXPECT_EQ(r.getString(r.columnIndex("V")), "c");
}

INSTANTIATE_TEST_SUITE_P(Backends, PluginValues, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.plugin); });

}  // namespace
