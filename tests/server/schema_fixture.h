#pragma once
// A real database plug-in on a fresh file, with a copy of the shipped SQL
// scripts that a test may add fixture scripts to. One row per plug-in in
// kSchemaBackends; the plug-ins that need a running server add theirs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "server/database/database_query.h"
#include "server/database/plugin_database.h"
#include "server/database/schema.h"
#include "server/database/wrapper_support.h"
#include "server/db_test_support.h"

namespace dbtest {

struct SchemaBackend {
  const char* plugin;
  const char* createPath;  // dbsqlcreatepath of the plug-in's scripts
  std::string (*iniFor)(const std::string& dir);
};

inline std::string sqliteSchemaIni(const std::string& dir) {
  return "[config]\ndatabase = " + dir + "/kl3.sqlitedb\n";
}

inline const SchemaBackend kSchemaBackends[] = {
    {"kl3db_sqlite3", "create_sqlite/", sqliteSchemaIni},
};

inline void PrintTo(const SchemaBackend& backend, std::ostream* out) { *out << backend.plugin; }

inline constexpr const char* kMachineId = "machine-a";

class SchemaDatabase : public ::testing::TestWithParam<SchemaBackend> {
 protected:
  void SetUp() override {
    const char* source = std::getenv("KL3_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::filesystem::copy(std::filesystem::path(source) / "sql", dir.path() / "sql",
                          std::filesystem::copy_options::recursive);
    writeFile(dir.path() / "plugin.ini", GetParam().iniFor(dir.str()));
    Variables fresh(instancePropertyPrototype());
    MultiPurposeSingleton::instance().instanceProperties().moveFrom(fresh);
    setStartParameter(start_param::machine_id, kMachineId);
    setStartParameter(start_param::dbclientkeepdays, "30");
  }

  void TearDown() override {
    if (db) db->disconnect();
    g_customDatabase = nullptr;
    dbwrap::setUnixClock({});
  }

  static void setStartParameter(uint64_t index, const std::string& value) {
    MultiPurposeSingleton::instance().startParameters().setVariableAsString(index, value);
  }

  // Builds the database object on the file and publishes it.
  void open() {
    useDatabasePlugin(GetParam().plugin);
    uint32_t error = 99;
    db = std::make_unique<PluginDatabase>(dir.str() + "/sql/", GetParam().createPath,
                                          (dir.path() / "plugin.ini").string(), error);
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(db->addConnection());
    ASSERT_TRUE(db->addConnection());
    g_customDatabase = db.get();
  }

  // Opens the database and creates the schema from the shipped scripts.
  void openWithSchema() {
    open();
    bool created = false;
    ASSERT_EQ(db_CreateTables(GetParam().createPath, created), 0u);
    ASSERT_TRUE(created);
  }

  void script(const std::string& name, const std::string& text) {
    writeFile(dir.path() / "sql" / name, text);
  }

  // Rows of a statement written for the test, every value as text.
  std::vector<std::vector<std::string>> rows(const std::string& select) {
    const std::string name = "test_query_" + std::to_string(++m_scripts) + ".sql";
    script(name, select);
    DatabaseQuery query(*db);
    EXPECT_TRUE(query.setSQL(name));
    EXPECT_EQ(query.executeQuery(), ERROR_ok) << select;
    std::vector<std::vector<std::string>> out;
    for (DatabaseQueryResult& result = query.result(); !result.eof(); result.next()) {
      std::vector<std::string> row;
      for (size_t i = 0; i < result.columnCount(); ++i)
        row.emplace_back(result.getString(static_cast<int32_t>(i)));
      out.push_back(std::move(row));
    }
    return out;
  }

  uint32_t exec(const std::string& statement) {
    const std::string name = "test_exec_" + std::to_string(++m_scripts) + ".sql";
    script(name, statement);
    DatabaseQuery query(*db);
    EXPECT_TRUE(query.setSQL(name));
    return query.execute(true, true);
  }

  TempDir dir;
  LogCapture log;
  std::unique_ptr<PluginDatabase> db;

 private:
  int m_scripts = 0;
};

}  // namespace dbtest
