#pragma once
// A fresh SQLite database with the shipped schema and default rows,
// published as the process database for as long as the object lives. For
// tests whose objects load their state from the database when they are made
// (make it before them, so it goes after them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/database/plugin_database.h"
#include "server/database/schema.h"
#include "server/db_test_support.h"

namespace dbtest {

class SqliteSchemaDatabase {
 public:
  SqliteSchemaDatabase() {
    const char* source = std::getenv("KL3_SOURCE_DIR");
    if (source == nullptr) {
      ADD_FAILURE() << "KL3_SOURCE_DIR is not set";
      return;
    }
    writeFile(m_dir.path() / "plugin.ini", "[config]\ndatabase = " + m_dir.str() + "/kl3.sqlitedb\n");
    useDatabasePlugin("kl3db_sqlite3");
    ResultCode error = 0;
    m_db = std::make_unique<PluginDatabase>(std::string(source) + "/sql/", "create_sqlite/",
                                            (m_dir.path() / "plugin.ini").string(), error);
    if (error != 0 || !m_db->addConnection() || !m_db->addConnection()) {
      ADD_FAILURE() << "the SQLite plug-in did not open: " << error.code();
      m_db.reset();
      return;
    }
    g_customDatabase = m_db.get();
    bool created = false;
    EXPECT_EQ(db_CreateTables("create_sqlite/", created), 0u);
  }
  ~SqliteSchemaDatabase() {
    if (g_customDatabase == m_db.get()) g_customDatabase = nullptr;
  }
  SqliteSchemaDatabase(const SqliteSchemaDatabase&) = delete;
  SqliteSchemaDatabase& operator=(const SqliteSchemaDatabase&) = delete;

  PluginDatabase* database() { return m_db.get(); }

 private:
  TempDir m_dir;
  std::unique_ptr<PluginDatabase> m_db;
};

}  // namespace dbtest
