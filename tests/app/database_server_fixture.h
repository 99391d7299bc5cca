#pragma once
// A real kl3server on one database back end (the test's parameter) with an
// administrator's ServerQuery session: the fixture for end-to-end tests that
// must hold on SQLite, PostgreSQL and MariaDB alike.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "server_database.h"
#include "server_process.h"

namespace dbserver {

inline const std::string kOk = "error id=0 msg=ok\n\r";
inline constexpr const char* kAdminPassword = "database-admin-secret";

using query_answer::dataOf;
using query_answer::fieldOf;
using query_answer::resultLine;

class DatabaseServerTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    database = std::make_unique<ServerDatabase>(GetParam(), dir.path());
    ASSERT_NO_FATAL_FAILURE(prepareTestDatabase(*database));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startServer());
  }

  void TearDown() override {
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  void startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = database->serverArguments();
    args.push_back(std::string("serveradmin_password=") + kAdminPassword);
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(dir.path(), args);
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err() << serverLogs(dir.path());
    admin = std::make_unique<QueryLine>(server->queryPort());
    ASSERT_EQ(admin->command(std::string("login serveradmin ") + kAdminPassword), kOk);
  }

  // Stops the server and starts it again on the same database; the voice
  // port stays, so server 1 finds its stored port free.
  void restartServer() {
    admin.reset();
    ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    const uint16_t voicePort = server->voicePort();
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startServer({"default_voice_port=" + std::to_string(voicePort)}));
  }

  TempDir dir;
  std::unique_ptr<ServerDatabase> database;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<QueryLine> admin;
};

inline std::string databaseTestName(const ::testing::TestParamInfo<DatabaseKind>& info) {
  return databaseKindName(info.param);
}

}  // namespace dbserver

#define KL3_ON_EVERY_DATABASE(Suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite,                                                               \
                           ::testing::Values(DatabaseKind::sqlite, DatabaseKind::postgresql,               \
                                             DatabaseKind::mariadb),                                       \
                           ::dbserver::databaseTestName)
