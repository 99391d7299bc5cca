#pragma once
// Fixture for a network database plug-in on a real server: the test works in
// a scratch database of its own, created before and dropped after it, and the
// plug-in is initialised with a settings file naming that database.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugins/db_services.h"
#include "plugins/plugin_exports.h"
#include "plugins/scratch_database.h"
#include "server/db_test_support.h"

namespace plugintest {

struct PluginKind {
  const char* plugin;
  const char* envPrefix;
  bool mariadb;
};

inline const PluginKind kPostgres{"kl3db_postgresql", "KL3_PG", false};
inline const PluginKind kMariaDb{"kl3db_mariadb", "KL3_MARIADB", true};

class NetworkPluginTest : public ::testing::Test {
 protected:
  explicit NetworkPluginTest(const PluginKind& kind) : kind(kind), p(PluginExports::get(kind.plugin)) {}

  // MariaDB tests that change a global setting of the server say so here.
  virtual bool changesServerGlobals() const { return false; }

  void SetUp() override {
    g_pluginLog.clear();
    ASSERT_NO_FATAL_FAILURE(
        serviceDatabase.open(kind.envPrefix, kind.mariadb, kind.mariadb ? "m" : "p", changesServerGlobals()));
    if (IsSkipped()) return;
    service = serviceDatabase.service();
    database = serviceDatabase.database().name();
    initOn(database);
    ASSERT_EQ(g_pluginLog.size(), 0u);
  }

  void TearDown() override {
    if (!service) return;
    p.shutdown();
    serviceDatabase.close();
  }

  // (Re)initialises the plug-in on the named database.
  void initOn(const std::string& name, const std::string& extra = "", uint32_t expected = 0) {
    const auto ini = dir.path() / "plugin.ini";
    writeSettingsFile(ini, iniText(*service, name, extra));
    ASSERT_EQ(p.init(recordPluginLog, ini.c_str()), expected) << lastLogLine();
  }

  uint32_t connect() {
    uint32_t index = 999;
    EXPECT_EQ(p.connect(&index), 0u) << lastLogLine();
    return index;
  }

  uint32_t exec(uint32_t index, const std::string& sql, const char* idColumn = "", uint64_t* insertId = nullptr,
                int32_t* affected = nullptr) {
    int32_t a = -1;
    uint64_t id = 4242;
    const uint32_t code = p.exec(index, sql.c_str(), idColumn, &a, &id);
    if (insertId != nullptr) *insertId = id;
    if (affected != nullptr) *affected = a;
    return code;
  }

  uint32_t open(uint32_t index, const std::string& sql, Rows& rows, int32_t* affected = nullptr,
                uint64_t* insertId = nullptr) {
    int32_t a = -1;
    uint64_t id = 4242;
    const uint32_t code = p.open(index, sql.c_str(), &Rows::onColumns, &Rows::onRow, &rows, &a, &id);
    if (affected != nullptr) *affected = a;
    if (insertId != nullptr) *insertId = id;
    return code;
  }

  // The single value of a one-row, one-column query.
  std::string scalar(uint32_t index, const std::string& sql) {
    Rows rows;
    EXPECT_EQ(open(index, sql, rows), 0u) << sql;
    if (rows.values.size() != 1 || rows.values[0].size() != 1) return "<no single value>";
    return rows.values[0][0];
  }

  static std::string lastLogLine() { return g_pluginLog.empty() ? "" : g_pluginLog.back().first; }

  const PluginKind& kind;
  const PluginExports& p;
  ServiceDatabase serviceDatabase;
  std::optional<DbService> service;
  std::string database;
  dbtest::TempDir dir;
};

}  // namespace plugintest
