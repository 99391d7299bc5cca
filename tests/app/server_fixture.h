#pragma once
// The real kl3server under an end-to-end test, for a fixture to take in
// beside its gtest base: the server's folder, its database (SQLite in that
// folder unless the test picks a back end, then a scratch database on the
// PostgreSQL or MariaDB service), the version key the test's voice clients
// sign with, starts and restarts that wait until the server serves, and
// serveradmin's ServerQuery sessions. Everything here belongs to the test's
// thread.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "query_answer.h"
#include "query_line.h"
#include "query_session.h"
#include "server_database.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"

class ServerFixture {
 protected:
  // The serveradmin password of the fixtures' servers.
  static constexpr const char* kAdminPassword = "end-to-end-admin-secret";
  // The result line of a command that worked, as a session reads it.
  static inline const std::string kOkLine = "error id=0 msg=ok\n\r";

  // How the server starts, every time; set before the first start.
  struct Setup {
    // Given as serveradmin_password; empty: the server makes one at its first
    // start and tells it on standard error (see waitForMadePassword()).
    std::string adminPassword = kAdminPassword;
    // The server takes `key` for the key client versions are signed with
    // (its KL3_CLIENT_VERSION_KEY setting).
    bool versionKey = false;
    // A start also waits until the default server listens on its voice port:
    // a datagram sent before that is lost. Other listeners log
    // "listening on" earlier.
    bool waitForVoicePort = false;
    // Start parameters of every start, before the start's own.
    std::vector<std::string> arguments;
    // NAME=value texts added to the process's environment.
    std::vector<std::string> environment;
    // The binary: kl3server, or a test host of the server library.
    std::string program = "kl3server";
    // The loopback address the voice port listens on (a test that moves the
    // listeners off 127.0.0.1 names them in `arguments` and the address
    // here, and makes its ServerQuery sessions itself).
    std::string listenAddress = "127.0.0.1";
  };

  ServerFixture() = default;
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // Puts the server on `kind`'s back end, making its scratch database (SQLite
  // needs none). Without the back end's service the test is skipped, or
  // fails when the services are required: call it through
  // ASSERT_NO_FATAL_FAILURE, then return when the test IsSkipped().
  void useDatabase(DatabaseKind kind) {
    database = std::make_unique<ServerDatabase>(kind, dir.path());
    database->prepare();
  }

  // Starts the server with the setup's and then `extra` start parameters,
  // without waiting for anything.
  void launchServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = database->serverArguments();
    if (!setup.adminPassword.empty()) arguments.push_back("serveradmin_password=" + setup.adminPassword);
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = setup.environment;
    if (setup.versionKey && !m_keyMade) {
      key = protocol_test::VersionKey::make();  // needs the process crypto the voice fixtures start
      m_keyMade = true;
    }
    if (setup.versionKey)
      environment.push_back("KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32));
    server =
        std::make_unique<ServerProcess>(dir.path(), arguments, environment, std::vector<std::string>{}, setup.program);
  }

  // Starts the server as launchServer() does and waits until it serves.
  void startServer(const std::vector<std::string>& extra = {}) {
    // A restart finds the earlier runs' lines in the same log files.
    const size_t listenedBefore = m_voicePort != 0 ? voicePortListenings() : 0;
    launchServer(extra);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err() << serverLogs(dir.path());
    if (m_voicePort == 0) m_voicePort = server->voicePort();
    if (!setup.waitForVoicePort) return;
    ASSERT_TRUE(ServerProcess::waitFor([&] { return voicePortListenings() > listenedBefore; }))
        << serverLogs(dir.path()) << server->err();
  }

  // Stops the server, which must end with exit code 0.
  void stopServer() {
    ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    server.reset();
  }

  // Stops the server and starts it again on the same database with `extra`;
  // the default voice port stays, so server 1 finds its stored port free.
  void restartServer(std::vector<std::string> extra = {}) {
    ASSERT_NO_FATAL_FAILURE(stopServer());
    extra.push_back("default_voice_port=" + std::to_string(m_voicePort));
    ASSERT_NO_FATAL_FAILURE(startServer(extra));
  }

  // With setup.adminPassword empty: waits for the password the first start
  // made (madePassword), which the admin's sessions then log in with.
  void waitForMadePassword() {
    madePassword = server->waitForAdminPassword();
    ASSERT_FALSE(madePassword.empty()) << server->err();
  }

  // A ServerQuery session of serveradmin, logged in and, unless `use` is
  // empty, on the server that command selects; both must answer ok.
  template <class Session = QuerySession>
  std::unique_ptr<Session> adminSession(const std::string& use = "use sid=1 client_nickname=admin") {
    auto session = std::make_unique<Session>(server->queryPort());
    const std::string& password = setup.adminPassword.empty() ? madePassword : setup.adminPassword;
    EXPECT_EQ(query_answer::resultLine(session->command("login serveradmin " + password)), kOkLine);
    if (!use.empty()) {
      EXPECT_EQ(query_answer::resultLine(session->command(use)), kOkLine) << use;
    }
    return session;
  }

  // serveradmin's session on server 1 under `nickname`.
  std::unique_ptr<QuerySession> adminSessionAs(const std::string& nickname) {
    return adminSession("use sid=1 client_nickname=" + nickname);
  }

  // The default server's voice port: the first start's, kept across restarts.
  uint16_t voicePort() const { return m_voicePort; }
  // Server 1 was given another port in its stored settings: the next starts
  // wait for that one.
  void moveVoicePort(uint16_t port) { m_voicePort = port; }

  Setup setup;
  // The password the first start made (waitForMadePassword()).
  std::string madePassword;
  TempDir dir;
  std::unique_ptr<ServerDatabase> database = std::make_unique<ServerDatabase>(DatabaseKind::sqlite, dir.path());
  // Made at the first start of a setup with versionKey.
  protocol_test::VersionKey key;
  std::unique_ptr<ServerProcess> server;

 private:
  size_t voicePortListenings() const {
    return serverLogLines(dir.path(), "listening on " + setup.listenAddress + ":" + std::to_string(m_voicePort)).size();
  }

  uint16_t m_voicePort = 0;
  bool m_keyMade = false;
};

// A test with a server of its own on SQLite.
class ServerTest : public ::testing::Test, public ServerFixture {};

// The same, started without a password of the test's: the first start makes
// serveradmin's (waitForMadePassword()).
class FirstStartServerTest : public ServerTest {
 protected:
  FirstStartServerTest() { setup.adminPassword = ""; }
};

// A server on one database back end, the test's parameter: SetUp makes its
// scratch database (or skips the test without the back end's service);
// derived fixtures call it first and return when the test IsSkipped().
class OnEveryDatabase : public ::testing::TestWithParam<DatabaseKind>, public ServerFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(useDatabase(GetParam())); }
};

// A fixture whose server has serveradmin's ServerQuery session `admin` from
// each start on. `Base` is a gtest fixture that holds the ServerFixture;
// `Session` is QueryLine or QuerySession. The server must stop cleanly at
// the end of the test.
template <class Base, class Session>
class WithAdminSession : public Base {
 protected:
  void TearDown() override {
    admin.reset();
    if (this->server) {
      EXPECT_EQ(this->server->stopWith(SIGTERM), 0) << this->server->err();
    }
  }

  // Starts the server and logs the admin in (adminSelection follows the login).
  void startServer(const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(Base::startServer(extra));
    admin = this->template adminSession<Session>(adminSelection);
  }

  // Ends the admin's session and stops the server (exit code 0).
  void stopServer() {
    admin.reset();
    ASSERT_NO_FATAL_FAILURE(Base::stopServer());
  }

  // Stops the server and starts it again on the same database; the voice
  // port stays, so server 1 finds its stored port free.
  void restartServer() {
    admin.reset();
    ASSERT_NO_FATAL_FAILURE(Base::restartServer());
    admin = this->template adminSession<Session>(adminSelection);
  }

  // What the admin's session sends after its login; empty for nothing.
  std::string adminSelection = "use sid=1 client_nickname=admin";
  std::unique_ptr<Session> admin;
};

// serveradmin on server 1 ("admin") of a server started on each back end.
class AdminOnEveryDatabase : public WithAdminSession<OnEveryDatabase, QuerySession> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OnEveryDatabase::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
};
