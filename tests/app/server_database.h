#pragma once
// The database a kl3server under test keeps its state in: SQLite in the
// server's folder, or a scratch database of its own on the PostgreSQL or
// MariaDB server that scripts/db-services.sh started (found through the
// KL3_PG_* and KL3_MARIADB_* variables). The scratch database outlives
// restarts of the server and is dropped with this object; a MariaDB one
// holds the service's global settings shared meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/db_services.h"
#include "plugins/scratch_database.h"
#include "server_process.h"
#include "support/command_output.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"

enum class DatabaseKind { sqlite, postgresql, mariadb };

inline const char* databaseKindName(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::sqlite:
      return "SQLite";
    case DatabaseKind::postgresql:
      return "PostgreSQL";
    case DatabaseKind::mariadb:
      return "MariaDB";
  }
  return "?";
}

inline void PrintTo(DatabaseKind kind, std::ostream* out) { *out << databaseKindName(kind); }

inline std::string databaseTestName(const ::testing::TestParamInfo<DatabaseKind>& info) {
  return databaseKindName(info.param);
}

// Runs the parameterised suite once on each back end, named after it.
#define KL3_ON_EVERY_DATABASE(Suite)                                                                                 \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite,                                                                         \
                           ::testing::Values(DatabaseKind::sqlite, DatabaseKind::postgresql, DatabaseKind::mariadb), \
                           databaseTestName)

class ServerDatabase {
 public:
  // `directory` is the server's folder; the plug-in's settings file goes
  // there (mode 0600: it holds the password).
  ServerDatabase(DatabaseKind kind, const std::filesystem::path& directory) : m_kind(kind), m_directory(directory) {}
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  DatabaseKind kind() const { return m_kind; }

  // The environment prefix of the database server, empty for SQLite.
  const char* envPrefix() const {
    return m_kind == DatabaseKind::postgresql ? "KL3_PG" : m_kind == DatabaseKind::mariadb ? "KL3_MARIADB" : "";
  }

  // Makes the back end's scratch database (nothing for SQLite) and the
  // plug-in's settings file. Without the back end's service the test is
  // skipped, or fails when the services are required: call it through
  // ASSERT_NO_FATAL_FAILURE, then return when the test IsSkipped().
  void prepare() {
    if (m_kind == DatabaseKind::sqlite) return;
    ASSERT_NO_FATAL_FAILURE(m_service.open(envPrefix(), m_kind == DatabaseKind::mariadb, scratchTag()));
    if (!m_service.opened()) return;
    ASSERT_NO_FATAL_FAILURE(writeSettingsFile(m_directory / settingsFileName(), m_service.database().settings()));
  }

  // The same outside a test (a benchmark) on a service the caller found:
  // false, with the service's answer in `failure`, when it did not work.
  bool create(const plugintest::DbService& service, std::string& failure) {
    failure = m_service.openOn(service, m_kind == DatabaseKind::mariadb, scratchTag());
    if (!failure.empty()) return false;
    writeSettingsFile(m_directory / settingsFileName(), m_service.database().settings());
    return true;
  }

  // Writes the plug-in's settings file again with `lines` ("key = value"
  // lines of section config) added, for the server's next start.
  void addSettings(const std::string& lines) {
    if (!m_service.opened()) return;
    writeSettingsFile(m_directory / settingsFileName(), m_service.database().settings(lines));
  }

  // The start parameters that point kl3server at this database.
  std::vector<std::string> serverArguments() const {
    switch (m_kind) {
      case DatabaseKind::sqlite:
        return {};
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
    if (!m_service.opened()) return "";
    return m_service.database().client(m_kind == DatabaseKind::postgresql ? "-q" : "-n");
  }

  // What the database's command-line client prints for `sql` (the test's
  // own text, quotes allowed) on the server's database: one line per row,
  // fields separated by "|" (SQLite, PostgreSQL) or a tab (MariaDB).
  std::string select(const std::string& sql) const {
    if (m_kind == DatabaseKind::sqlite) return sqliteQuery(m_directory, sql);
    if (!m_service.opened()) return "";
    return commandOutput(fileCommand(sql, "-At", "-N -B") + " 2>&1");
  }

  // The rows select() prints, one text each, its fields joined by
  // `separator` whatever the back end's client puts between them.
  std::vector<std::string> selectRows(const std::string& sql, char separator = '|') const {
    std::vector<std::string> rows;
    std::istringstream in(select(sql));
    for (std::string line; std::getline(in, line);) {
      for (char& c : line)
        if (c == '|' || c == '\t') c = separator;
      if (!line.empty()) rows.push_back(line);
    }
    return rows;
  }

  // Runs the statements (the test's own text, quotes allowed) on the
  // server's database from a file; empty when they ran, else what the client
  // printed.
  std::string run(const std::string& sql) const {
    return plugintest::ScratchDatabase::failureOf(fileCommand(sql, "-q -v ON_ERROR_STOP=1", ""));
  }

  // Every stored row of `tables`, one line each ("<table>|<columns...>",
  // fields separated as select() has them), sorted: what the database holds,
  // to compare before and after a change.
  std::string rowsOf(const std::vector<std::string>& tables) const {
    std::string sql;
    for (const std::string& table : tables) sql += "SELECT '" + table + "' AS t, " + table + ".* FROM " + table + ";\n";
    std::vector<std::string> lines;
    std::istringstream in(m_kind == DatabaseKind::sqlite ? commandOutput(fileCommand(sql, "", "") + " 2>&1")
                                                         : select(sql));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
  }

  // Makes the database refuse `event` ("INSERT", "UPDATE" or "DELETE") on
  // `table` for the rows where `condition` holds (written on NEW, or OLD for
  // a delete): a trigger named `name` that fails the statement. MariaDB's
  // trigger assigns a failing value to `column` of the row (a column of the
  // table), which needs no statement delimiters. On PostgreSQL, "COMMIT"
  // lets every statement on the table pass and fails the commit of its
  // transaction instead (a deferred trigger; `condition` is not used). Empty
  // when the trigger is in place, else the client's output.
  std::string refuse(const std::string& name, const std::string& event, const std::string& table,
                     const std::string& condition, const std::string& column) const {
    const std::string row = event == "DELETE" ? "OLD" : "NEW";
    switch (m_kind) {
      case DatabaseKind::sqlite:
        return run("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + condition +
                   " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
      case DatabaseKind::postgresql:
        if (event == "COMMIT")
          return run("CREATE FUNCTION " + name +
                     "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$ LANGUAGE plpgsql;\n"
                     "CREATE CONSTRAINT TRIGGER " +
                     name + " AFTER INSERT OR UPDATE OR DELETE ON " + table +
                     " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + name + "();");
        return run("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN IF " + condition +
                   " THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN " + row +
                   "; END $$ LANGUAGE plpgsql;\n"
                   "CREATE TRIGGER " +
                   name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name + "();");
      case DatabaseKind::mariadb:
        // A delete can't assign to its row: it reads a subquery that fails
        // instead.
        if (event == "DELETE")
          return run("CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " FOR EACH ROW SET @refused = IF(" +
                     condition + ", (SELECT 1 UNION SELECT 2), 0);");
        return run("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW SET NEW." + column +
                   " = IF(" + condition + ", (SELECT 1 UNION SELECT 2), NEW." + column + ");");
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
  // The command line that runs the statements of `sql` (the test's own) from
  // a file with the back end's client: psql with `pgOptions`, mariadb with
  // `mariadbOptions`, sqlite3 stopping at the first error.
  std::string fileCommand(const std::string& sql, const std::string& pgOptions,
                          const std::string& mariadbOptions) const {
    const std::filesystem::path file = m_directory / "test_statements.sql";
    writeFile(file.string(), sql + "\n");
    if (m_kind == DatabaseKind::sqlite)
      return "sqlite3 -bail '" + sqliteDatabaseFile(m_directory).string() + "' < '" + file.string() + "'";
    if (!m_service.opened()) return "echo no database server; false";
    const plugintest::ScratchDatabase& scratch = m_service.database();
    if (m_kind == DatabaseKind::postgresql) return scratch.client(pgOptions) + " -f '" + file.string() + "'";
    return scratch.client(mariadbOptions) + " < '" + file.string() + "'";
  }

  std::string scratchTag() const { return m_kind == DatabaseKind::mariadb ? "srvm" : "srvp"; }

  std::string settingsFileName() const {
    return m_kind == DatabaseKind::mariadb ? "kl3db_mariadb.ini" : "kl3db_postgresql.ini";
  }

  DatabaseKind m_kind;
  std::filesystem::path m_directory;
  plugintest::ServiceDatabase m_service;
};
