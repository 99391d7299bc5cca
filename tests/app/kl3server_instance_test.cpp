// End-to-end on each database back end: one kl3server per working database
// (and machine id), and the instance properties stored once per property,
// also after a start on a database made by an earlier version.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "database_server_fixture.h"
#include "support/settings_file.h"

namespace {

using namespace dbserver;

class Instance : public DatabaseServerTest {
 protected:
  // The arguments of another kl3server on the same database, started in
  // `folder`: the SQLite plug-in is pointed at the first server's file.
  std::vector<std::string> sameDatabaseArguments(const std::filesystem::path& folder) {
    if (GetParam() != DatabaseKind::sqlite) return database->serverArguments();
    writeSettingsFile(folder / "kl3db_sqlite3.ini", sqlitePluginSettings(sqliteDatabaseFile(dir.path())));
    return {"dbpluginparameter=" + (folder / "kl3db_sqlite3.ini").string()};
  }

  // ident|count for every instance property stored more than once (the
  // tests here run one machine id).
  std::string repeatedInstanceRows() {
    return database->select("SELECT ident, COUNT(*) FROM instance_properties GROUP BY ident HAVING COUNT(*) > 1");
  }

  // A text literal of `text` inside the statements of select(), which hands
  // them to the shell between single quotes for PostgreSQL and MariaDB.
  std::string literal(const std::string& text) {
    const std::string quote = GetParam() == DatabaseKind::sqlite ? "'" : "'\"'\"'";
    return quote + text + quote;
  }

  // The stored values of the permission set's version, one line each.
  std::string storedPermissionsVersions() {
    return database->select("SELECT value FROM instance_properties WHERE ident = " +
                            literal("serverinstance_permissions_version"));
  }
};

TEST_P(Instance, ASecondServerOnTheSameDatabaseIsRefusedAndNamesTheFirst) {
  TempDir other;
  ServerProcess second(other.path(), sameDatabaseArguments(other.path()));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForExitCode(), 1) << second.err();
  const std::string err = second.err();
  // One line on standard error: the refusal, naming who holds the database.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("|ERROR   |ServerLibPriv |   |Server() the database "), std::string::npos) << err;
  EXPECT_NE(err.find("is in use by another kl3server"), std::string::npos) << err;
  const std::string firstPid = "kl3server pid " + std::to_string(server->pid()) + " on host ";
  switch (GetParam()) {
    case DatabaseKind::sqlite:
      EXPECT_NE(err.find(" " + (dir.path() / "kl3server.sqlitedb").string() + " is in use"), std::string::npos) << err;
      EXPECT_NE(err.find(firstPid), std::string::npos) << err;
      EXPECT_NE(err.find("(lock file " + (dir.path() / "kl3server.sqlitedb.lock").string() + ")"), std::string::npos)
          << err;
      break;
    case DatabaseKind::postgresql:
      EXPECT_NE(err.find("with machine_id \"\": PostgreSQL session "), std::string::npos) << err;
      EXPECT_NE(err.find(firstPid), std::string::npos) << err;
      break;
    case DatabaseKind::mariadb:
      EXPECT_NE(err.find("with machine_id \"\": MariaDB connection "), std::string::npos) << err;
      break;
  }
  // The refused start made no credentials and touched nothing of the first.
  EXPECT_EQ(err.find("Server Query Admin Account"), std::string::npos) << err;
  EXPECT_EQ(resultLine(admin->command("serverlist")), kOk);
}

// PostgreSQL and MariaDB hold the lock per machine id: instances of other
// machine ids share the database (SQLite locks the whole file).
class InstanceOnDatabaseServer : public Instance {};

TEST_P(InstanceOnDatabaseServer, AnotherMachineIdMayShareTheDatabase) {
  TempDir other;
  std::vector<std::string> args = sameDatabaseArguments(other.path());
  args.push_back("machine_id=second");
  args.push_back(std::string("serveradmin_password=") + kAdminPassword);
  ServerProcess second(other.path(), args);
  ASSERT_TRUE(second.waitUntilRunning()) << second.err() << serverLogs(other.path());
  EXPECT_EQ(second.stopWith(SIGTERM), 0) << second.err();
}

TEST_P(Instance, EveryInstancePropertyIsStoredOnceAlsoAfterAnOlderLayout) {
  EXPECT_EQ(repeatedInstanceRows(), "");
  EXPECT_EQ(storedPermissionsVersions(), "24\n");

  // The layout of databases made before: the defaults without a machine id
  // (permission set 0) beside the working set under the empty machine id.
  admin.reset();
  ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  server.reset();
  database->select("INSERT INTO instance_properties (server_id, id, string_id, ident, value) SELECT server_id, id, " +
                   literal("") + ", ident, value FROM instance_properties WHERE string_id IS NULL");
  database->select("UPDATE instance_properties SET value = " + literal("0") +
                   " WHERE string_id IS NULL AND ident = " + literal("serverinstance_permissions_version"));
  ASSERT_EQ(storedPermissionsVersions().size(), std::string("0\n24\n").size());
  ASSERT_NE(repeatedInstanceRows(), "");

  ASSERT_NO_FATAL_FAILURE(startServer());
  EXPECT_EQ(repeatedInstanceRows(), "");
  EXPECT_EQ(storedPermissionsVersions(), "24\n");
  EXPECT_EQ(database->select("SELECT COUNT(*) FROM instance_properties WHERE string_id IS NOT NULL"), "0\n");
}

KL3_ON_EVERY_DATABASE(Instance);
INSTANTIATE_TEST_SUITE_P(Databases, InstanceOnDatabaseServer,
                         ::testing::Values(DatabaseKind::postgresql, DatabaseKind::mariadb), databaseTestName);

}  // namespace
