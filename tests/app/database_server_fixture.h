#pragma once
// A real kl3server on one database back end (the test's parameter) with an
// administrator's ServerQuery session: the fixture for end-to-end tests that
// must hold on SQLite, PostgreSQL and MariaDB alike.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_line.h"
#include "server_database.h"
#include "server_process.h"

namespace dbserver {

inline const std::string kOk = "error id=0 msg=ok\n\r";
inline constexpr const char* kAdminPassword = "database-admin-secret";

// The result line of an answer ("error id=... msg=...").
inline std::string resultLine(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  return at == std::string::npos ? answer : answer.substr(at);
}

// The data before the result line, without its line end.
inline std::string dataOf(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  if (at == std::string::npos || at < 2) return "";
  return answer.substr(0, at - 2);
}

// The value of `name=` in a record (up to the next blank, "|" or line end);
// "<none>" when absent.
inline std::string fieldOf(const std::string& text, const std::string& name) {
  size_t at = 0;
  while ((at = text.find(name + "=", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '|') {
      const size_t begin = at + name.size() + 1;
      return text.substr(begin, text.find_first_of(" |\n\r", begin) - begin);
    }
    at += name.size();
  }
  return "<none>";
}

class DatabaseServerTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    database = std::make_unique<ServerDatabase>(GetParam(), dir.path());
    if (GetParam() != DatabaseKind::sqlite) {
      std::optional<plugintest::DbService> service;
      KL3_REQUIRE_SERVICE(service, database->envPrefix());
      std::string failure;
      ASSERT_TRUE(database->create(*service, failure)) << failure;
    }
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
