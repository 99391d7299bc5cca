#pragma once
// A real database plug-in on a fresh database, with a copy of the shipped SQL
// scripts that a test may add fixture scripts to. One row per plug-in in
// kSchemaBackends. SQLite works on a file in the test's directory; PostgreSQL
// and MariaDB work in a database of their own on the servers that
// scripts/db-services.sh starts, created for the test and dropped after it
// (without those servers the test skips, or fails when they are required).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/crypto_start.h"
#include "plugins/network_plugin_fixture.h"
#include "plugins/scratch_database.h"
#include "server/database/database_query.h"
#include "server/database/plugin_database.h"
#include "server/database/schema.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_statements.h"
#include "server/db_test_support.h"
#include "support/settings_file.h"

namespace dbtest {

struct SchemaBackend {
  const char* plugin;
  const char* createPath;  // dbsqlcreatepath of the plug-in's scripts
  // The database server the plug-in talks to; null for SQLite's file.
  const plugintest::PluginKind* server;
  // What an update reports that matches a row but changes nothing: MariaDB
  // counts changed rows only, the others count matched rows.
  uint32_t unchangedUpdate;
};

inline const SchemaBackend kSchemaBackends[] = {
    {"kl3db_sqlite3", "create_sqlite/", nullptr, ERROR_ok},
    {"kl3db_postgresql", "create_postgresql/", &plugintest::kPostgres, ERROR_ok},
    {"kl3db_mariadb", "create_mariadb/", &plugintest::kMariaDb, ERROR_database_no_modifications},
};

inline void PrintTo(const SchemaBackend& backend, std::ostream* out) { *out << backend.plugin; }

// Test names end in the plug-in's name instead of a number.
inline std::string backendName(const ::testing::TestParamInfo<SchemaBackend>& info) { return info.param.plugin; }

inline constexpr const char* kMachineId = "machine-a";

// Copies the instance's template groups into server `serverId`, as the
// manager does for a server it creates; `token` is the new admin key's.
inline ResultCode copyTemplateGroups(uint64_t serverId, const std::string& token) {
  Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
  return copyDefaultPermissions(
      serverId, instance.getVariableAsUInt64(instance_prop::serverinstance_template_serverdefault_group),
      instance.getVariableAsUInt64(instance_prop::serverinstance_template_serveradmin_group),
      instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeldefault_group),
      instance.getVariableAsUInt64(instance_prop::serverinstance_template_channeladmin_group), token, false);
}

// The rows of an executed query script, the named columns as text; a column
// the script lacks fails the test and reads "".
inline std::vector<std::vector<std::string>> namedColumns(DatabaseQuery& query, const std::string& script,
                                                          const std::vector<std::string>& columns) {
  std::vector<std::vector<std::string>> out;
  for (DatabaseQueryResult& result = query.result(); !result.eof(); result.next()) {
    std::vector<std::string> row;
    for (const std::string& name : columns) {
      const int32_t index = result.columnIndex(name);
      EXPECT_GE(index, 0) << script << " has no column " << name;
      row.emplace_back(index < 0 ? "" : std::string(result.getString(index)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

class SchemaDatabase : public ::testing::TestWithParam<SchemaBackend> {
 protected:
  void SetUp() override {
    const char* source = std::getenv("KL3_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::filesystem::copy(std::filesystem::path(source) / "sql", dir.path() / "sql",
                          std::filesystem::copy_options::recursive);
    if (!prepareDatabase()) return;
    Variables fresh(instancePropertyPrototype());
    MultiPurposeSingleton::instance().instanceProperties().moveFrom(fresh);
    setStartParameter(start_param::machine_id, kMachineId);
    setStartParameter(start_param::dbclientkeepdays, "30");
  }

  void TearDown() override {
    g_customDatabase = nullptr;
    // The plug-in is shut down before its database is dropped.
    db.reset();
    m_serviceDatabase.close();
    dbwrap::setUnixClock({});
  }

  // False once SetUp skipped the test or failed.
  static bool ready() { return !IsSkipped() && !HasFailure(); }

  static void setStartParameter(uint64_t index, const std::string& value) {
    EXPECT_EQ(MultiPurposeSingleton::instance().startParameters().setVariableAsString(index, value), ERROR_ok);
  }

  // Builds the database object on the file and publishes it.
  void open() {
    useDatabasePlugin(GetParam().plugin);
    ResultCode error = 99;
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

  void script(const std::string& name, const std::string& text) { writeFile(dir.path() / "sql" / name, text); }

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
      for (size_t i = 0; i < result.columnCount(); ++i) row.emplace_back(result.getString(static_cast<int32_t>(i)));
      out.push_back(std::move(row));
    }
    return out;
  }

  ResultCode exec(const std::string& statement) {
    const std::string name = "test_exec_" + std::to_string(++m_scripts) + ".sql";
    script(name, statement);
    DatabaseQuery query(*db);
    EXPECT_TRUE(query.setSQL(name));
    return query.execute({.parametersApplied = true});
  }

  TempDir dir;
  LogCapture log;
  std::unique_ptr<PluginDatabase> db;
  std::optional<plugintest::DbService> service;  // set for a database server

 private:
  // Writes the plug-in's settings file; for a database server, creates the
  // test's database first. False when the test was skipped or failed.
  bool prepareDatabase() {
    const SchemaBackend& backend = GetParam();
    if (backend.server == nullptr) {
      writeSettingsFile(dir.path() / "plugin.ini", sqlitePluginSettings(dir.path() / "kl3.sqlitedb"));
      return !HasFailure();
    }
    // Other MariaDB tests may lower the server's packet limit meanwhile:
    // the hold is shared.
    m_serviceDatabase.open(backend.server->envPrefix, backend.server->mariadb, "s");
    if (!m_serviceDatabase.opened()) return false;
    service = m_serviceDatabase.service();
    writeSettingsFile(dir.path() / "plugin.ini", m_serviceDatabase.database().settings());
    return !HasFailure();
  }

  int m_scripts = 0;
  plugintest::ServiceDatabase m_serviceDatabase;
};

// A SchemaDatabase opened with the shipped schema before each test.
class OpenSchemaDatabase : public SchemaDatabase {
 protected:
  void SetUp() override {
    SchemaDatabase::SetUp();
    if (ready()) openWithSchema();
  }
};

// The same with the process crypto started: what servers and the manager
// are built on.
class CryptoSchemaDatabase : public OpenSchemaDatabase {
 protected:
  void SetUp() override {
    OpenSchemaDatabase::SetUp();
    if (!ready()) return;
    registerTomcryptForTests();
    startProcessCrypto(Cryptlib());
    m_cryptoStarted = true;
  }

  void TearDown() override {
    if (m_cryptoStarted) stopProcessCrypto();
    OpenSchemaDatabase::TearDown();
  }

 private:
  bool m_cryptoStarted = false;
};

}  // namespace dbtest
