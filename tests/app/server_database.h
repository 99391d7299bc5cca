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
#include "support/temp_dir.h"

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
    int status = 0;
    return clientOutput(command, status);
  }

  // Runs the statements (the test's own text, quotes allowed) on the
  // server's database from a file; empty when they ran, else what the client
  // printed.
  std::string run(const std::string& sql) const {
    const std::filesystem::path file = m_directory / "test_statements.sql";
    writeFile(file.string(), sql + "\n");
    std::string command;
    switch (m_kind) {
      case DatabaseKind::sqlite:
        command = "sqlite3 -bail '" + (m_directory / "kl3server.sqlitedb").string() + "' < '" + file.string() + "'";
        break;
      case DatabaseKind::postgresql:
        if (!m_service) return "no database server";
        command = "PGPASSWORD=\"$KL3_PG_PASSWORD\" psql -q -v ON_ERROR_STOP=1 -h '" + m_service->host + "' -p '" +
                  m_service->port + "' -U '" + m_service->user + "' -d '" + m_name + "' -f '" + file.string() + "'";
        break;
      case DatabaseKind::mariadb:
        if (!m_service) return "no database server";
        command = "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb -h '" + m_service->host + "' -P '" + m_service->port +
                  "' -u '" + m_service->user + "' -D '" + m_name + "' < '" + file.string() + "'";
        break;
    }
    return failureOf(command + " 2>&1");
  }

  // Makes the database refuse `event` ("INSERT" or "DELETE") on `table`
  // for the rows where `condition` holds (written on NEW or OLD as the event
  // has it): a trigger named `name` that fails the statement. MariaDB's
  // trigger assigns a failing value to `column` of the row (a column of the
  // table), which needs no statement delimiters. Empty when the trigger is
  // in place, else the client's output.
  std::string refuse(const std::string& name, const std::string& event, const std::string& table,
                     const std::string& condition, const std::string& column) const {
    const std::string row = event == "DELETE" ? "OLD" : "NEW";
    switch (m_kind) {
      case DatabaseKind::sqlite:
        return run("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + condition +
                   " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
      case DatabaseKind::postgresql:
        return run("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN IF " + condition +
                   " THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN " + row + "; END $$ LANGUAGE plpgsql;\n"
                   "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " +
                   name + "();");
      case DatabaseKind::mariadb:
        // A delete can't assign to its row: it reads a subquery that fails
        // instead.
        if (event == "DELETE")
          return run("CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " FOR EACH ROW SET @refused = IF(" +
                     condition + ", (SELECT 1 UNION SELECT 2), 0);");
        return run("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " FOR EACH ROW SET NEW." + column + " = IF(" +
                   condition + ", (SELECT 1 UNION SELECT 2), NEW." + column + ");");
    }
    return "unknown database";
  }

  // Takes a trigger made by refuse() away again.
  std::string allow(const std::string& name, const std::string& table) const {
    switch (m_kind) {
      case DatabaseKind::sqlite:
        return run("DROP TRIGGER " + name + ";");
      case DatabaseKind::postgresql:
        return run("DROP TRIGGER " + name + " ON " + table + "; DROP FUNCTION " + name + "();");
      case DatabaseKind::mariadb:
        return run("DROP TRIGGER " + name + ";");
    }
    return "unknown database";
  }

 private:
  // What a shell command printed; status is its exit status (-1 when it
  // could not run).
  static std::string clientOutput(const std::string& command, int& status) {
    FILE* pipe = popen(command.c_str(), "r");
    status = -1;
    if (pipe == nullptr) return "cannot run the database client";
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    status = pclose(pipe);
    return output;
  }

  // Empty when the shell command succeeded, else what it printed.
  static std::string failureOf(const std::string& command) {
    int status = 0;
    const std::string output = clientOutput(command, status);
    if (status == 0) return "";
    return output.empty() ? "database client failed" : output;
  }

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
                statement + "'";
    } else {
      command = "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb -h '" + m_service->host + "' -P '" + m_service->port +
                "' -u '" + m_service->user + "' -e '" + statement + "'";
    }
    return failureOf(command + " 2>&1");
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
