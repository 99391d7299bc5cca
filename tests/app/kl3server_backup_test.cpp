// End-to-end: the README's backup recipe for the SQLite database, taken
// while the server writes, restored into a new folder and started there.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "server_process.h"
#include "support/command_output.h"

namespace fs = std::filesystem;

namespace {

// For each backup recipe the test compares two server runs. The first server stores twenty named
// channels, then a second thread keeps adding more while sqlite3 copies the database from the same
// folder. Once that server has stopped, each backup file is placed in its own folder and a new
// server starts on it. The names listed before the writer began are the minimum a restored server
// must show, and the row count inside the backup gives the exact number.
const std::string kOk = "error id=0 msg=ok\n\r";
const std::string kPassword = "backup-admin-secret";

// serveradmin's session on server 1.
std::unique_ptr<QueryLine> adminOn(uint16_t port) {
  // The checks here are EXPECT, since ASSERT can't be used in a function that returns a value;
  // after a failed login the caller still gets the session.
  auto query = std::make_unique<QueryLine>(port);
  EXPECT_EQ(query->command("login serveradmin " + kPassword), kOk);
  EXPECT_EQ(query->command("use sid=1"), kOk);
  return query;
}

std::set<std::string> channelNames(QueryLine& admin) {
  // The set drops duplicates, so its size equals the number of channels only while their names are
  // distinct.
  const std::vector<std::string> names =
      query_answer::fieldsOf(query_answer::dataOf(admin.command("channellist")), "channel_name");
  return {names.begin(), names.end()};
}

TEST(Kl3ServerBackup, ALiveSqliteBackupRestoresToADatabaseThatStartsWithWhatWasStored) {
  // The two ways the README gives, run in the server's folder as its account.
  const struct {
    const char* what;
    const char* file;
    std::string command;
  } recipes[] = {
      {"the shell's .backup", "backup-dot.sqlitedb", "sqlite3 kl3server.sqlitedb \".backup 'backup-dot.sqlitedb'\""},
      {"VACUUM INTO", "backup-vacuum.sqlitedb", "sqlite3 kl3server.sqlitedb \"VACUUM INTO 'backup-vacuum.sqlitedb'\""},
  };
  TempDir dir;
  std::set<std::string> storedBefore;
  // Kept outside the block because the restored servers get this port as default_voice_port after
  // the first server is gone.
  uint16_t voicePort = 0;
  {
    ServerProcess server(dir.path(), {"serveradmin_password=" + kPassword});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    voicePort = server.voicePort();
    auto admin = adminOn(server.queryPort());
    ASSERT_EQ(admin->command("serveredit virtualserver_name=Backed\\sUp"), kOk);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(query_answer::resultLine(
                    admin->command("channelcreate channel_flag_permanent=1 channel_name=before_" + std::to_string(i))),
                kOk);
    // Read before the writer starts, so both backups must hold these names; a during_ channel may
    // or may not be in them.
    storedBefore = channelNames(*admin);

    // Another session keeps making channels while the backups are taken.
    std::atomic<bool> writing{true};
    std::atomic<int> made{0};
    std::thread writer([&] {
      auto session = adminOn(server.queryPort());
      for (int i = 0; writing; ++i) {
        const std::string answer =
            session->command("channelcreate channel_flag_permanent=1 channel_name=during_" + std::to_string(i));
        if (query_answer::resultLine(answer) == kOk) ++made;
      }
    });
    // Six creates must have succeeded first, so the backups start while the writer is known to be
    // working.
    ASSERT_TRUE(ServerProcess::waitFor([&] { return made > 5; }));
    for (const auto& recipe : recipes) {
      SCOPED_TRACE(recipe.what);
      int status = -1;
      // umask 077 takes all group and other rights from the file sqlite3 creates, which the
      // permission check further down expects.
      commandOutput("cd '" + dir.path().string() + "' && umask 077 && " + recipe.command + " 2>&1", &status);
      EXPECT_EQ(status, 0);
    }
    const int madeAfterBackups = made;
    // Six more successes show that the server still accepts writes after both backups.
    ASSERT_TRUE(ServerProcess::waitFor([&] { return made > madeAfterBackups + 5; }));
    writing = false;
    // The writer's session talks to this server, so the thread has to end before the server is
    // stopped.
    writer.join();
    admin.reset();
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }

  for (const auto& recipe : recipes) {
    SCOPED_TRACE(recipe.what);
    const fs::path backup = dir.path() / recipe.file;
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(commandOutput("sqlite3 '" + backup.string() + "' 'PRAGMA integrity_check;'"), "ok\n");
    // Counted before a server opens the data, as the number the restored one must list.
    const std::string inBackup =
        commandOutput("sqlite3 '" + backup.string() + "' 'SELECT COUNT(*) FROM channels WHERE server_id=1;'");

    // The restore: the backup becomes the database of a new folder (no
    // -wal or -shm of another database beside it).
    TempDir restored;
    // The server gets a copy, so the backup file itself stays as sqlite3 wrote it.
    fs::copy_file(backup, sqliteDatabaseFile(restored.path()));
    ServerProcess server(restored.path(), {"default_voice_port=" + std::to_string(voicePort)});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    // This start is given no serveradmin password. The account has to come from the backup, and
    // the login below works only with the first server's password.
    EXPECT_EQ(server.err().find("Server Query Admin Account created"), std::string::npos) << server.err();
    auto admin = adminOn(server.queryPort());
    EXPECT_NE(admin->command("serverinfo").find(" virtualserver_name=Backed\\sUp "), std::string::npos);
    const std::set<std::string> names = channelNames(*admin);
    EXPECT_EQ(std::to_string(names.size()) + "\n", inBackup);
    for (const std::string& name : storedBefore) EXPECT_TRUE(names.contains(name)) << name;
    admin.reset();
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
}

}  // namespace
