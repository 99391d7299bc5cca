// End-to-end on each database back end: one kl3server per working database
// (and machine id), and the instance properties stored once per property,
// also after a start on a database made by an earlier version.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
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

  // A text literal of `text` inside the statements of select().
  std::string literal(const std::string& text) { return "'" + text + "'"; }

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
      EXPECT_NE(err.find(" (a lock on the database file)"), std::string::npos) << err;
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

// SQLite's lock is on the database file itself: another name of the same
// file (a hard link in another folder) meets it too.
class InstanceOnSqlite : public Instance {};

TEST_P(InstanceOnSqlite, ASecondServerOnAnotherNameOfTheFileIsRefused) {
  TempDir other;
  std::filesystem::create_hard_link(sqliteDatabaseFile(dir.path()), sqliteDatabaseFile(other.path()));
  ServerProcess second(other.path(), {});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForExitCode(), 1) << second.err();
  const std::string err = second.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("Server() the database " + sqliteDatabaseFile(other.path()).string() +
                     " is in use by another kl3server: kl3server pid " + std::to_string(server->pid()) + " on host "),
            std::string::npos)
      << err;
  EXPECT_EQ(resultLine(admin->command("serverlist")), kOk);
}

// PostgreSQL and MariaDB hold the lock per machine id: instances of other
// machine ids share the database (SQLite locks the whole file).
class InstanceOnDatabaseServer : public Instance {
 protected:
  // The database sessions of the running server (the test's own client's
  // not among them).
  std::vector<std::string> serverSessions() {
    return database->selectRows(GetParam() == DatabaseKind::postgresql
                                    ? "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                                      "pg_backend_pid()"
                                    : "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                                      "CONNECTION_ID()");
  }

  // Ends one session of the server, as an administrator or a restart of the
  // database server would.
  void endSession(const std::string& session) {
    const std::string ended =
        database->run(GetParam() == DatabaseKind::postgresql ? "SELECT pg_terminate_backend(" + session + ");"
                                                             : "KILL CONNECTION " + session + ";");
    ASSERT_TRUE(ended.empty()) << ended;
  }

  // A second server on the same database; it must have ended with code 1
  // and one line naming the first when `refused`, else be running.
  std::unique_ptr<ServerProcess> second(const std::filesystem::path& folder, bool refused) {
    auto started = std::make_unique<ServerProcess>(folder, sameDatabaseArguments(folder));
    EXPECT_TRUE(started->started());
    if (refused) {
      EXPECT_EQ(started->waitForExitCode(), 1) << started->err();
      EXPECT_NE(started->err().find("is in use by another kl3server"), std::string::npos) << started->err();
    } else {
      EXPECT_TRUE(started->waitUntilRunning()) << started->err() << serverLogs(folder);
    }
    return started;
  }
};

// The lock is taken on every connection the plug-in opens: a session of the
// first server that ends (a killed backend) leaves the lock in its other
// sessions and is taken again when its connection is opened anew, so a
// second server is still refused. Once all its sessions are gone (the
// database server restarted while the first one could not reconnect), a
// second one may start; the first one's next connection then finds it and
// ends that server with one CRITICAL line naming the holder, before it
// writes anything.
TEST_P(InstanceOnDatabaseServer, TheLockIsTakenOnEveryNewConnection) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::vector<std::string> sessions = serverSessions();
  ASSERT_GE(sessions.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(endSession(sessions.front()));
  TempDir refusedFolder;
  second(refusedFolder.path(), true);
  // The first server goes on; a connection opened anew comes back with the
  // lock.
  for (const char* name : {"One", "Two", "Three"})
    EXPECT_EQ(resultLine(admin->command(std::string("channelcreate channel_flag_permanent=1 channel_name=") + name)),
              kOk);
  second(refusedFolder.path(), true);

  // All sessions end while the first server cannot open new ones.
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  for (const std::string& session : serverSessions()) ASSERT_NO_FATAL_FAILURE(endSession(session));
  TempDir otherFolder;
  std::unique_ptr<ServerProcess> other = second(otherFolder.path(), false);
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);

  admin->command("channelcreate channel_flag_permanent=1 channel_name=Lost");
  EXPECT_EQ(server->waitForExitCode(), 1) << server->err();
  // After the first start's notice, one line: the CRITICAL one.
  const std::string err = server->err();
  const size_t critical = err.find("|CRITICAL|DatabaseQuery |   |the database is in use by another kl3server: ");
  ASSERT_NE(critical, std::string::npos) << err;
  EXPECT_EQ(err.find('\n', critical), err.size() - 1) << err;
  EXPECT_EQ(err.find("|CRITICAL|"), critical) << err;
  if (GetParam() == DatabaseKind::postgresql) {
    EXPECT_NE(err.find("kl3server pid " + std::to_string(other->pid()) + " on host "), std::string::npos) << err;
  }
  EXPECT_EQ(database->selectRows("SELECT COUNT(*) FROM channel_properties WHERE value = 'Lost'"),
            std::vector<std::string>{"0"});
  admin.reset();
  server.reset();
  EXPECT_EQ(other->stopWith(SIGTERM), 0) << other->err();
}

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
INSTANTIATE_TEST_SUITE_P(Databases, InstanceOnSqlite, ::testing::Values(DatabaseKind::sqlite), databaseTestName);
INSTANTIATE_TEST_SUITE_P(Databases, InstanceOnDatabaseServer,
                         ::testing::Values(DatabaseKind::postgresql, DatabaseKind::mariadb), databaseTestName);

}  // namespace
