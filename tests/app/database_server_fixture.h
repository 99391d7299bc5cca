#pragma once
// A real kl3server on one database back end (the test's parameter) with an
// administrator's ServerQuery session: the fixture for end-to-end tests that
// must hold on SQLite, PostgreSQL and MariaDB alike.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "server_database.h"
#include "server_fixture.h"

namespace dbserver {

inline const std::string kOk = "error id=0 msg=ok\n\r";

using query_answer::dataOf;
using query_answer::fieldOf;
using query_answer::resultLine;

class DatabaseServerTest : public ::testing::TestWithParam<DatabaseKind>, public ServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(useDatabase(GetParam()));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startServer());
  }

  void TearDown() override {
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  // Starts the server and logs serveradmin in ("admin", no server selected).
  void startServer(const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(ServerFixture::startServer(extra));
    admin = adminSession<QueryLine>("");
  }

  // Ends the admin's session and stops the server (exit code 0).
  void stopServer() {
    admin.reset();
    ASSERT_NO_FATAL_FAILURE(ServerFixture::stopServer());
  }

  // Stops the server and starts it again on the same database; the voice
  // port stays, so server 1 finds its stored port free.
  void restartServer() {
    admin.reset();
    ASSERT_NO_FATAL_FAILURE(ServerFixture::restartServer());
    admin = adminSession<QueryLine>("");
  }

  std::unique_ptr<QueryLine> admin;
};

}  // namespace dbserver
