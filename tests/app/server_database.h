#pragma once
// The database a kl3server under test keeps its state in: SQLite in the
// server's folder, or a scratch database of its own on the PostgreSQL or
// MariaDB server that scripts/db-services.sh started (found through the
// KL3_PG_* and KL3_MARIADB_* variables). The scratch database outlives
// restarts of the server and is dropped with this object.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/db_services.h"
#include "server_process.h"

enum class DatabaseKind { sqlite, postgresql, mariadb };

inline const char* databaseKindName(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::sqlite: return "SQLite";
    case DatabaseKind::postgresql: return "PostgreSQL";
    case DatabaseKind::mariadb: return "MariaDB";
  }
  return "?";
}

inline void PrintTo(DatabaseKind kind, std::ostream* out) { *out << databaseKindName(kind); }

class ServerDatabase {
 public:
  // `directory` is the server's folder; the plug-in's settings file goes
  // there (mode 0600: it holds the password).
  ServerDatabase(DatabaseKind kind, const std::filesystem::path& directory) : m_kind(kind), m_directory(directory) {}
  ~ServerDatabase() {
    if (!m_created) return;
    runAdmin("DROP DATABASE IF EXISTS " + m_name + (m_kind == DatabaseKind::postgresql ? " WITH (FORCE)" : ""));
  }
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // The environment prefix of the database server, empty for SQLite.
  const char* envPrefix() const {
    return m_kind == DatabaseKind::postgresql ? "KL3_PG" : m_kind == DatabaseKind::mariadb ? "KL3_MARIADB" : "";
  }

  // Creates the scratch database on `service` and writes the settings file;
  // false (with the client's output in `failure`) when that did not work.
  bool create(const plugintest::DbService& service, std::string& failure) {
    m_service = service;
    m_name = plugintest::scratchName(m_kind == DatabaseKind::mariadb ? "srvm" : "srvp");
    failure = runAdmin("CREATE DATABASE " + m_name);
    m_created = failure.empty();
    if (!m_created) return false;
    const std::filesystem::path ini = m_directory / settingsFileName();
    plugintest::writeSecretIni(ini, plugintest::iniText(service, m_name));
    return true;
  }

  // The start parameters that point kl3server at this database.
  std::vector<std::string> serverArguments() const {
    switch (m_kind) {
      case DatabaseKind::sqlite: return {};
      case DatabaseKind::postgresql:
        return {"dbplugin=kl3db_postgresql", "dbsqlcreatepath=create_postgresql/",
                "dbpluginparameter=" + (m_directory / settingsFileName()).string()};
      case DatabaseKind::mariadb:
        return {"dbplugin=kl3db_mariadb", "dbsqlcreatepath=create_mariadb/",
                "dbpluginparameter=" + (m_directory / settingsFileName()).string()};
    }
    return {};
  }

  // The command line of the database's command-line client on the server's
  // database, reading statements from its standard input (empty for
  // SQLite); the password goes through the environment.
  std::string sessionCommand() const {
    if (!m_service || m_kind == DatabaseKind::sqlite) return "";
    if (m_kind == DatabaseKind::postgresql)
      return "PGPASSWORD=\"$KL3_PG_PASSWORD\" psql -q -h '" + m_service->host + "' -p '" + m_service->port +
             "' -U '" + m_service->user + "' -d '" + m_name + "'";
    return "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb -n -h '" + m_service->host + "' -P '" + m_service->port +
           "' -u '" + m_service->user + "' -D '" + m_name + "'";
  }

  // What the database's command-line client prints for `sql` (the test's
  // own text) on the server's database: one line per row, fields separated
  // by "|" (SQLite, PostgreSQL) or a tab (MariaDB).
  std::string select(const std::string& sql) const {
    if (m_kind == DatabaseKind::sqlite) return sqliteQuery(m_directory, sql);
    if (!m_service) return "";
    std::string command;
    if (m_kind == DatabaseKind::postgresql) {
      command = "PGPASSWORD=\"$KL3_PG_PASSWORD\" psql -At -h '" + m_service->host + "' -p '" + m_service->port +
                "' -U '" + m_service->user + "' -d '" + m_name + "' -c '" + sql + "' 2>&1";
    } else {
      command = "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb -N -B -h '" + m_service->host + "' -P '" +
                m_service->port + "' -u '" + m_service->user + "' -D '" + m_name + "' -e '" + sql + "' 2>&1";
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  }

 private:
  std::string settingsFileName() const {
    return m_kind == DatabaseKind::mariadb ? "kl3db_mariadb.ini" : "kl3db_postgresql.ini";
  }

  // Runs one administrative statement (the test's own text) with the
  // database server's command-line client; the password reaches the client
  // through its environment, never its command line. Returns what the
  // client printed when it failed, else empty.
  std::string runAdmin(const std::string& statement) const {
    if (!m_service) return "no database server";
    std::string command;
    if (m_kind == DatabaseKind::postgresql) {
      command = "PGPASSWORD=\"$KL3_PG_PASSWORD\" psql -q -v ON_ERROR_STOP=1 -h '" + m_service->host + "' -p '" +
                m_service->port + "' -U '" + m_service->user + "' -d '" + m_service->database + "' -c '" +
                statement + "' 2>&1";
    } else {
      command = "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb -h '" + m_service->host + "' -P '" + m_service->port +
                "' -u '" + m_service->user + "' -e '" + statement + "' 2>&1";
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run the database client";
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    if (status == 0) return "";
    return output.empty() ? "database client failed" : output;
  }

  DatabaseKind m_kind;
  std::filesystem::path m_directory;
  std::optional<plugintest::DbService> m_service;
  std::string m_name;
  bool m_created = false;
};

// Makes the scratch database of the back end (nothing for SQLite). Without
// the back end's service the test is skipped, or fails when the services
// are required: call it through ASSERT_NO_FATAL_FAILURE, then return when
// the test IsSkipped().
inline void prepareTestDatabase(ServerDatabase& database) {
  if (*database.envPrefix() == '\0') return;
  std::optional<plugintest::DbService> service;
  KL3_REQUIRE_SERVICE(service, database.envPrefix());
  std::string failure;
  ASSERT_TRUE(database.create(*service, failure)) << failure;
}
