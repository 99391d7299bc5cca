#pragma once
// A real kl3server on one database back end (the test's parameter) that
// admits test voice clients, with serveradmin's ServerQuery session on
// server 1 ("admin"): the fixture of end-to-end tests that watch voice
// clients and ServerQuery sessions judged by their own rights on SQLite,
// PostgreSQL and MariaDB alike. The flood guard stays out of the way of
// tests that send many commands at once.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "query_answer.h"
#include "query_session.h"
#include "server_database.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "voice_process_test.h"

class VoiceDatabaseTest : public ::testing::WithParamInterface<DatabaseKind>, public VoiceProcessTest {
 protected:
  static constexpr const char* kAdminPassword = "voice-database-secret";
  static inline const std::string kOk = "error id=0 msg=ok";

  // Derived fixtures call this first, then return when IsSkipped() (the
  // back end's service is missing and not required).
  void SetUp() override {
    database = std::make_unique<ServerDatabase>(GetParam(), dir.path());
    ASSERT_NO_FATAL_FAILURE(prepareTestDatabase(*database));
  }

  void TearDown() override {
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  // Starts the server with `extra` arguments and logs serveradmin in on
  // server 1 under the nickname "admin".
  void startServer(const std::vector<std::string>& extra = {}) {
    key = protocol_test::VersionKey::make();
    std::vector<std::string> args = database->serverArguments();
    args.push_back(std::string("serveradmin_password=") + kAdminPassword);
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(
        dir.path(), args,
        std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)});
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err() << serverLogs(dir.path());
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(server->voicePort());
    ASSERT_TRUE(ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(listening) != std::string::npos; }))
        << serverLogs(dir.path());
    admin = std::make_unique<QuerySession>(server->queryPort());
    ASSERT_EQ(admin->result(std::string("login serveradmin ") + kAdminPassword), kOk);
    ASSERT_EQ(admin->result("use sid=1 client_nickname=admin"), kOk);
    ASSERT_EQ(admin->result("serveredit virtualserver_antiflood_points_needed_command_block=100000 "
                            "virtualserver_antiflood_points_needed_ip_block=200000"),
              kOk);
  }

  // A voice client from `address` that joined and holds the channel list.
  std::unique_ptr<protocol_test::ProtocolClient> joinAs(const std::string& address, const std::string& nickname) {
    protocol_test::ClientInitFields fields;
    fields.nickname = nickname;
    return joinVoiceClient(address, server->voicePort(), key, fields);
  }

  // A field of the admin's clientinfo of an online client.
  std::string clientField(uint16_t clientId, const std::string& name) {
    return query_answer::fieldOf(admin->command("clientinfo clid=" + std::to_string(clientId)), name);
  }
  std::string databaseIdOf(const protocol_test::ProtocolClient& client) {
    return clientField(client.clientId(), "client_database_id");
  }

  // The id of the server's regular server group of that name as the query
  // text writes it ("Server\\sAdmin").
  std::string serverGroupNamed(const std::string& escapedName) {
    const std::string groups = admin->command("servergrouplist");
    std::string pattern;
    for (char c : escapedName) pattern += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::smatch found;
    const bool known = std::regex_search(groups, found, std::regex("sgid=(\\d+) name=" + pattern + " type=1"));
    EXPECT_TRUE(known) << groups;
    return known ? found[1].str() : "<none>";
  }

  TempDir dir;
  std::unique_ptr<ServerDatabase> database;
  protocol_test::VersionKey key;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<QuerySession> admin;
};

#define KL3_VOICE_ON_EVERY_DATABASE(Suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite,                                                         \
                           ::testing::Values(DatabaseKind::sqlite, DatabaseKind::postgresql,         \
                                             DatabaseKind::mariadb),                                 \
                           [](const auto& info) { return std::string(databaseKindName(info.param)); })
