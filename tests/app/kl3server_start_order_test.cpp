// End-to-end: the ServerQuery port opens as soon as the instance is ready
// and the stored virtual servers come up behind it, each "booting up" until
// it runs. A command that names a server still starting waits a few seconds
// for it (and answers as for a starting server when it is not up by then);
// a voice client that comes early is served once its server runs; a stop in
// the middle of the start loses nothing; a failure of the loading ends the
// process only once the start is out (credentials shown, "Server running"
// printed). The loading is held back by a lock
// that a second database session takes on the stored channel properties
// (PostgreSQL, MariaDB); on every database a script that connects the moment the port
// opens finds its servers up.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_server_fixture.h"
#include "support/protocol_client.h"
#include "voice_process_test.h"

namespace {

using dbserver::fieldOf;
using dbserver::kOk;
using dbserver::resultLine;
using protocol_test::ProtocolClient;

constexpr const char* kStarting = "error id=1035 msg=server\\sgot\\san\\sinvalid\\sstatus\\sfor\\sthis\\soperation\n\r";

// A second session on the server's database that holds the stored channel
// properties locked until release(): a server being loaded waits for them,
// while nothing the instance reads before its port opens needs them.
class ChannelLock {
 public:
  ChannelLock(const ServerDatabase& database, const std::filesystem::path& dir, DatabaseKind kind)
      : m_output(dir / "lock_session.txt") {
    const std::string command = database.sessionCommand() + " > '" + m_output.string() + "' 2>&1";
    m_session = popen(command.c_str(), "we");  // a server started later must not hold its input open
    if (m_session == nullptr) return;
    say(kind == DatabaseKind::postgresql
            ? "BEGIN; LOCK TABLE channel_properties IN ACCESS EXCLUSIVE MODE; SELECT 'held';"
            : "LOCK TABLES channel_properties WRITE; SELECT 'held';");
    m_held = ServerProcess::waitFor([&] { return readWholeFile(m_output).find("held") != std::string::npos; });
    m_unlock = kind == DatabaseKind::postgresql ? "COMMIT;" : "UNLOCK TABLES;";
  }
  ~ChannelLock() { release(); }
  bool held() const { return m_held; }
  void release() {
    if (m_session == nullptr) return;
    say(m_unlock);
    pclose(m_session);  // the client ends at the end of its input
    m_session = nullptr;
  }

 private:
  void say(const std::string& statements) {
    std::fputs((statements + "\n").c_str(), m_session);
    std::fflush(m_session);
  }
  std::filesystem::path m_output;
  FILE* m_session = nullptr;
  std::string m_unlock;
  bool m_held = false;
};

class StartOrderTest : public VoiceProcessBase<dbserver::DatabaseServerTest> {
 protected:
  struct StoredServer {
    uint64_t id = 0;
    uint16_t port = 0;
  };

  // Creates `count` more servers; the default server (id 1) is there already.
  std::vector<StoredServer> createServers(int count) {
    std::vector<StoredServer> made;
    for (int i = 0; i < count; ++i) {
      const std::string answer = admin->command("servercreate virtualserver_name=later\\s" + std::to_string(i));
      EXPECT_EQ(resultLine(answer), kOk) << answer;
      made.push_back({std::stoull(fieldOf(answer, "sid")),
                      static_cast<uint16_t>(std::stoul(fieldOf(answer, "virtualserver_port")))});
    }
    return made;
  }

  // The answer of `status` for each server id in a serverlist.
  std::vector<std::pair<uint64_t, std::string>> statuses() {
    const std::string answer = admin->command("serverlist");
    std::vector<std::pair<uint64_t, std::string>> found;
    static const std::regex entry("virtualserver_id=(\\d+) virtualserver_port=\\d+ virtualserver_status=(\\S+)");
    for (std::sregex_iterator it(answer.begin(), answer.end(), entry), end; it != end; ++it)
      found.emplace_back(std::stoull((*it)[1]), (*it)[2]);
    return found;
  }

  bool allOnline(size_t count) {
    const auto list = statuses();
    if (list.size() != count) return false;
    for (const auto& [id, status] : list)
      if (status != "online") return false;
    return true;
  }

  // The stored rows a start must leave as they were.
  std::string storedState() {
    std::string state;
    for (const char* sql :
         {"SELECT server_id, server_port, server_autostart, server_machine_id FROM servers ORDER BY server_id",
          "SELECT channel_id, server_id, parent_id FROM channels ORDER BY channel_id",
          "SELECT server_id, id, ident, value FROM channel_properties ORDER BY server_id, id, ident",
          "SELECT group_id, server_id, name, type FROM groups_server ORDER BY group_id",
          "SELECT group_id, server_id, name, type FROM groups_channel ORDER BY group_id",
          "SELECT server_id, id1, id2, perm_id, perm_value FROM perm_server_group ORDER BY server_id, id1, id2, "
          "perm_id",
          "SELECT server_id, group_id, id1, id2 FROM group_server_to_client ORDER BY server_id, group_id, id1, id2",
          "SELECT server_id, token_key, token_id1 FROM tokens ORDER BY server_id, token_key"})
      state += std::string(sql) + ":\n" + database->select(sql);
    return state;
  }

  std::unique_ptr<ProtocolClient> voiceClient(const std::string& address, uint16_t port) {
    return std::make_unique<ProtocolClient>(address, "127.0.0.1", port, randomSlot());
  }
};

// On every database: with the stored servers coming up behind the open
// port, a script that connects at once and names one finds it running, and
// soon every stored server runs.
TEST_P(StartOrderTest, AServerNamedTheMomentThePortOpensIsUp) {
  const std::vector<StoredServer> made = createServers(6);
  ASSERT_NO_FATAL_FAILURE(stopServer());

  launchServer();
  admin = adminSession<QueryLine>("");  // as soon as it accepts
  EXPECT_EQ(admin->command("use sid=" + std::to_string(made.back().id)), kOk);
  EXPECT_EQ(fieldOf(admin->command("serverinfo"), "virtualserver_status"), "online");
  EXPECT_TRUE(ServerProcess::waitFor([&] { return allOnline(7); })) << admin->command("serverlist");
}

// On every database: a failure that stops the loading behind the open port
// (here the stored channels cannot be read) ends the process only once the
// start is out: the new credentials shown, "Server running" printed; the
// pid file goes with the process. The credentials shown are the ones that
// work on the next start, which brings every server up.
TEST_P(StartOrderTest, AFailureBehindTheOpenPortEndsTheProcessOnlyOnceTheStartIsOut) {
  createServers(2);
  ASSERT_NO_FATAL_FAILURE(stopServer());
  // An administrator without a password (a first start that never finished)
  // gets new credentials from the next start.
  database->select("UPDATE clients SET client_login_password = NULL WHERE server_id = 0 AND client_id = 1");
  database->select("ALTER TABLE channel_properties RENAME TO channel_properties_gone");

  const std::filesystem::path pidFile = dir.path() / "kl3.pid";
  std::vector<std::string> args = database->serverArguments();
  args.push_back("pid_file=" + pidFile.string());
  server = std::make_unique<ServerProcess>(dir.path(), args);
  EXPECT_EQ(server->waitForExitCode(), 1) << server->out() << server->err();
  const std::string out = server->out();
  const std::string err = server->err();
  const size_t halted = err.find("Server() error while starting virtualservers, halted!");
  ASSERT_NE(halted, std::string::npos) << err;
  EXPECT_LT(err.find("Server Query Admin Account created"), halted) << err;
  EXPECT_NE(out.find("\nServer running (pid "), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  const std::string password = server->waitForAdminPassword();
  ASSERT_FALSE(password.empty()) << err;
  server.reset();

  database->select("ALTER TABLE channel_properties_gone RENAME TO channel_properties");
  server = std::make_unique<ServerProcess>(dir.path(), database->serverArguments());
  ASSERT_TRUE(server->waitUntilRunning()) << server->err();
  EXPECT_EQ(server->err().find("Server Query Admin Account"), std::string::npos) << server->err();
  admin = std::make_unique<QueryLine>(server->queryPort());
  ASSERT_EQ(admin->command("login serveradmin " + password), kOk);
  EXPECT_TRUE(ServerProcess::waitFor([&] { return allOnline(3); })) << admin->command("serverlist");
}

KL3_ON_EVERY_DATABASE(StartOrderTest);

// PostgreSQL and MariaDB, whose tables a second session can lock (SQLite
// locks the whole file, which the start needs before the port opens).
class HeldStartTest : public StartOrderTest {
 protected:
  // Stops the server, keeps its stored state in `before`, takes the channel
  // lock and starts the server again with an administrator logged in.
  void restartHeld(std::string& before, std::unique_ptr<ChannelLock>& lock) {
    ASSERT_NO_FATAL_FAILURE(stopServer());
    before = storedState();
    lock = std::make_unique<ChannelLock>(*database, dir.path(), GetParam());
    ASSERT_TRUE(lock->held());
    launchServer();
    admin = adminSession<QueryLine>("");
  }
};

// The servers wait "booting up" behind the open port while their channels
// are held, a command naming one waits for it, and voice clients that came
// early are served once their servers run. Nothing stored changes.
TEST_P(HeldStartTest, ServersComeUpBehindTheOpenPortAndEarlyClientsAreServed) {
  const std::vector<StoredServer> made = createServers(3);
  std::string before;
  std::unique_ptr<ChannelLock> lock;
  ASSERT_NO_FATAL_FAILURE(restartHeld(before, lock));
  EXPECT_EQ(statuses(), (std::vector<std::pair<uint64_t, std::string>>{{1, "booting\\sup"},
                                                                       {made[0].id, "booting\\sup"},
                                                                       {made[1].id, "booting\\sup"},
                                                                       {made[2].id, "booting\\sup"}}));
  // Still held after the brief wait: answered as for a server starting.
  EXPECT_EQ(resultLine(admin->command("use sid=" + std::to_string(made[0].id))), kStarting);
  EXPECT_EQ(resultLine(admin->command("serverstart sid=" + std::to_string(made[1].id))), kStarting);
  // Nothing listens on a voice port yet.
  auto early = voiceClient("127.0.0.21", made[1].port);
  EXPECT_FALSE(early->startHandshake());

  // A command sent now waits for its server, which comes up once the
  // channels are free.
  QueryLine waiting(server->queryPort());
  ASSERT_EQ(waiting.command(std::string("login serveradmin ") + kAdminPassword), kOk);
  std::string used;
  std::thread asking([&] { used = waiting.command("use sid=" + std::to_string(made[2].id)); });
  lock->release();
  asking.join();
  EXPECT_EQ(used, kOk);

  // The early client, trying again as clients do, gets in.
  EXPECT_TRUE(ServerProcess::waitFor([&] { return early->handshake(); }));
  EXPECT_TRUE(ServerProcess::waitFor([&] { return allOnline(4); })) << admin->command("serverlist");
  ASSERT_NO_FATAL_FAILURE(stopServer());
  EXPECT_EQ(storedState(), before);
}

// A stop while servers are still waiting to come up ends cleanly: the
// waiting ones are dropped, nothing stored is lost, and the next start
// brings every one of them up.
TEST_P(HeldStartTest, AStopDuringTheStartLosesNothing) {
  createServers(5);
  std::string before;
  std::unique_ptr<ChannelLock> lock;
  ASSERT_NO_FATAL_FAILURE(restartHeld(before, lock));
  ASSERT_EQ(statuses().size(), 6u);
  admin.reset();
  kill(server->pid(), SIGTERM);
  // The loads in progress end once the channels are free; the stop follows.
  lock->release();
  EXPECT_EQ(server->waitForExitCode(), 0) << server->err();
  server.reset();
  EXPECT_EQ(storedState(), before);

  launchServer();
  admin = adminSession<QueryLine>("");
  EXPECT_TRUE(ServerProcess::waitFor([&] { return allOnline(6); })) << admin->command("serverlist");
}

INSTANTIATE_TEST_SUITE_P(LockableDatabases, HeldStartTest,
                         ::testing::Values(DatabaseKind::postgresql, DatabaseKind::mariadb), databaseTestName);

}  // namespace
