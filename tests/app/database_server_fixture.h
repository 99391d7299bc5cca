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

// serveradmin logged in ("admin", no server selected).
class DatabaseServerTest : public WithAdminSession<OnEveryDatabase, QueryLine> {
 protected:
  DatabaseServerTest() { adminSelection = ""; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OnEveryDatabase::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
};

}  // namespace dbserver
