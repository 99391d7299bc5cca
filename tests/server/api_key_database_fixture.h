/*
 * Gives each test its own empty key table: SetUp moves into the temporary directory, opens a
 * database there with two connections and points g_customDatabase at it, and TearDown takes this
 * apart again. Tests reach the rows through the functions that work on the process database, or
 * directly with exec and rowCount. makeKey only fills a record in memory, so nothing is stored
 * until a test adds or inserts it.
 */
#pragma once
// A real SQLite database in a temporary directory (the current directory
// while the test runs), published as the process database, with the API-key
// table and the scripts of the source tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "db_test_support.h"
#include "server/database/database_query_result.h"
#include "server/database/plugin_database.h"
#include "server/apikeys/api_key_generator.h"

class ApiKeyDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    // KL3_SOURCE_DIR must be set in the environment: the getenv result goes straight into a path,
    // which must not be built from a null pointer.
    const std::string sqlPath = (std::filesystem::path(std::getenv("KL3_SOURCE_DIR")) / "sql/").string();
    Variables& parameters = MultiPurposeSingleton::instance().startParameters();
    parameters.setTextVariable(start_param::dbplugin, "kl3db_sqlite3");
    uint32_t error = 0;
    m_db = std::make_unique<PluginDatabase>(sqlPath, "create_sqlite/", "", error);
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(m_db->addConnection());
    ASSERT_TRUE(m_db->addConnection());
    g_customDatabase = m_db.get();
    exec(
        "CREATE TABLE api_keys (api_key_id INTEGER PRIMARY KEY AUTOINCREMENT, server_id INTEGER, "
        "api_key_hash VARCHAR(64), api_key_owner_dbid INTEGER, api_key_scope INTEGER, "
        "api_key_created_at INTEGER, api_key_expires_at INTEGER)");
  }
  void TearDown() override {
    // The global is cleared before its object is destroyed, so it never points at a dead database.
    g_customDatabase = nullptr;
    if (m_db) m_db->disconnect();
    m_db.reset();
    std::filesystem::current_path(m_oldDir);
  }
  void exec(const std::string& sql) {
    int32_t affected = 0;
    uint64_t insertId = 0;
    // A failed ASSERT_EQ returns from exec only; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(m_db->db_exec(sql, "", affected, insertId, true), 0u) << sql;
  }
  uint64_t rowCount() {
    DatabaseQueryResult rows;
    int32_t affected = 0;
    uint64_t insertId = 0;
    EXPECT_EQ(m_db->db_open("SELECT count(*) AS n FROM api_keys", rows, affected, insertId), 0u);
    return rows.eof() ? 0 : rows.getUInt64("n");
  }
  // The record carries just the hash, so the key text comes back through `text`. Equal created and
  // expires ticks mean a key without expiry.
  Query_Api_Key makeKey(ApiKeyGenerator& generator, int32_t scope, int64_t created, int64_t expires,
                        std::string& text) {
    GeneratedApiKey made = generateApiKey(generator, scope);
    text = made.text;
    Query_Api_Key key;
    key.serverId = 5;
    key.ownerClientDbId = 7;
    key.scope = scope;
    key.hash = made.hash;
    key.created = created;
    key.expires = expires;
    return key;
  }

  dbtest::TempDir m_dir;
  std::filesystem::path m_oldDir;
  std::unique_ptr<PluginDatabase> m_db;
};
