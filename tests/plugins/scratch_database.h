#pragma once
// A database of the test's own on the PostgreSQL or MariaDB server that
// scripts/db-services.sh started: made through the service's command-line
// client when the object is, dropped (with whatever still uses it) when it
// goes. Tests run in parallel processes against the same servers; the name
// (see scratchName) keeps them apart. The password reaches the client
// through its environment, never its command line.

#include <memory>
#include <optional>
#include <string>

#include "plugins/db_services.h"
#include "support/command_output.h"

namespace plugintest {

class ScratchDatabase {
 public:
  // `tag` goes into the name, so a database left behind says whose it was.
  ScratchDatabase(const DbService& service, bool mariadb, const std::string& tag)
      : m_service(service), m_mariadb(mariadb), m_name(scratchName(tag)) {
    m_failure = admin("CREATE DATABASE " + m_name);
  }
  ~ScratchDatabase() {
    if (created()) admin("DROP DATABASE IF EXISTS " + m_name + (m_mariadb ? "" : " WITH (FORCE)"));
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // False when the service refused the database (failure() says why).
  bool created() const { return m_failure.empty(); }
  const std::string& failure() const { return m_failure; }
  const std::string& name() const { return m_name; }
  const DbService& service() const { return m_service; }

  // The settings of a plug-in that keeps its data here.
  std::string settings(const std::string& extra = "") const { return iniText(m_service, m_name, extra); }

  // The command line of the service's client on this database with
  // `options` (psql's or mariadb's own, already quoted for the shell).
  std::string client(const std::string& options) const { return clientOn(m_name, options); }

  // Empty when the shell command succeeded, else what it printed.
  static std::string failureOf(const std::string& command) {
    int status = 0;
    const std::string output = commandOutput(command + " 2>&1", &status);
    if (status == 0) return "";
    return output.empty() ? "database client failed" : output;
  }

 private:
  // One administrative statement (the test's own text) on the service's own
  // database; empty when it ran, else what the client printed.
  std::string admin(const std::string& statement) const {
    if (m_mariadb) return failureOf(clientOn("", "-e '" + statement + "'"));
    return failureOf(clientOn(m_service.database, "-q -v ON_ERROR_STOP=1 -c '" + statement + "'"));
  }

  std::string clientOn(const std::string& database, const std::string& options) const {
    if (m_mariadb)
      return "MYSQL_PWD=\"$KL3_MARIADB_PASSWORD\" mariadb " + options + " -h '" + m_service.host + "' -P '" +
             m_service.port + "' -u '" + m_service.user + "'" + (database.empty() ? "" : " -D '" + database + "'");
    return "PGPASSWORD=\"$KL3_PG_PASSWORD\" psql " + options + " -h '" + m_service.host + "' -p '" + m_service.port +
           "' -U '" + m_service.user + "' -d '" + database + "'";
  }

  DbService m_service;
  bool m_mariadb;
  std::string m_name;
  std::string m_failure;
};

// The database a test on a database server works in: the service (found
// through the variables named by `envPrefix`), for MariaDB a shared or
// exclusive hold on the server's global settings, and the scratch database
// of the test. Dropped before the hold goes, when the object goes or at
// close().
class ServiceDatabase {
 public:
  // Without the service, or with a database the service refuses, the test
  // fails. Call through ASSERT_NO_FATAL_FAILURE.
  void open(const char* envPrefix, bool mariadb, const std::string& tag, bool exclusiveGlobals = false) {
    std::optional<DbService> service;
    KL3_REQUIRE_SERVICE(service, envPrefix);
    const std::string failure = openOn(*service, mariadb, tag, exclusiveGlobals);
    ASSERT_EQ(failure, "");
  }

  // The same on a service the caller found, outside a test too: empty when
  // the database is there, else what the service said.
  std::string openOn(const DbService& service, bool mariadb, const std::string& tag, bool exclusiveGlobals = false) {
    close();
    m_service = service;
    if (mariadb) m_globals = std::make_unique<MariaDbGlobalsLock>(service, exclusiveGlobals);
    m_scratch = std::make_unique<ScratchDatabase>(service, mariadb, tag);
    return m_scratch->failure();
  }

  bool opened() const { return m_scratch && m_scratch->created(); }
  const std::optional<DbService>& service() const { return m_service; }
  // Valid once opened().
  const ScratchDatabase& database() const { return *m_scratch; }

  void close() {
    m_scratch.reset();
    m_globals.reset();
  }

 private:
  std::optional<DbService> m_service;
  std::unique_ptr<MariaDbGlobalsLock> m_globals;
  std::unique_ptr<ScratchDatabase> m_scratch;
};

}  // namespace plugintest
