// End-to-end on PostgreSQL and MariaDB: a database whose process is stopped
// (SIGSTOP, as a frozen host would be) holds no command without end. With a
// statement time-out of 2 s a write answers the database error once the time
// is up, what needs no statement is answered meanwhile, the log says which
// script's statement timed out, and the server writes as before once the
// database runs again. PostgreSQL's server processes of the test's database
// are stopped; MariaDB runs in one process, so the test stops a server of its
// own.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/private_mariadb.h"
#include "query_answer.h"
#include "query_line.h"
#include "server_fixture.h"

namespace {

using query_answer::resultLine;

const std::string kOk = "error id=0 msg=ok\n\r";
const std::string kRefused = "error id=1280 msg=database\\serror\n\r";

class FrozenDatabase : public ::testing::TestWithParam<DatabaseKind>, public ServerFixture {
 protected:
  void SetUp() override {
    if (GetParam() == DatabaseKind::mariadb) {
      m_private = std::make_unique<plugintest::PrivateMariaDb>();
      ASSERT_EQ(m_private->failure(), "");
      database = std::make_unique<ServerDatabase>(GetParam(), dir.path());
      std::string failure;
      ASSERT_TRUE(database->create(m_private->service(), failure)) << failure;
    } else {
      ASSERT_NO_FATAL_FAILURE(useDatabase(GetParam()));
    }
    database->addSettings("statement_timeout = 2\n");
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSession<QueryLine>("use sid=1");
  }

  void TearDown() override {
    thaw();
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  void freeze() {
    if (m_private) {
      m_private->freeze();
      return;
    }
    m_stopped = database->selectRows(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    ASSERT_FALSE(m_stopped.empty());
    for (const std::string& pid : m_stopped) ASSERT_EQ(kill(std::stoi(pid), SIGSTOP), 0) << pid;
  }

  void thaw() {
    if (m_private) m_private->thaw();
    for (const std::string& pid : m_stopped) kill(std::stoi(pid), SIGCONT);
    m_stopped.clear();
  }

  std::string channelNames() {
    std::string names;
    for (const std::string& name : query_answer::fieldsOf(admin->command("channellist"), "channel_name"))
      names += name + " ";
    return names;
  }

  std::unique_ptr<plugintest::PrivateMariaDb> m_private;
  std::vector<std::string> m_stopped;  // PostgreSQL server processes stopped by the test
  std::unique_ptr<QueryLine> admin;
};

TEST_P(FrozenDatabase, AWriteAnswersTheErrorOnceTheStatementTimeOutIsUp) {
  ASSERT_EQ(admin->command("channelcreate channel_name=Before channel_flag_permanent=1").substr(0, 4), "cid=");
  ASSERT_NO_FATAL_FAILURE(freeze());
  EXPECT_EQ(resultLine(admin->command("channelcreate channel_name=Frozen channel_flag_permanent=1")), kRefused);
  // Nothing waits for the stopped database any more.
  EXPECT_EQ(channelNames(), "Default\\sChannel Before ");
  const std::string logs = serverLogs(dir.path());
  EXPECT_NE(logs.find("statement timed out after 2 s without an answer from the server"), std::string::npos) << logs;
  EXPECT_NE(logs.find(" (script "), std::string::npos) << logs;

  thaw();
  EXPECT_EQ(admin->command("channelcreate channel_name=Thawed channel_flag_permanent=1").substr(0, 4), "cid=");
  EXPECT_EQ(channelNames(), "Default\\sChannel Before Thawed ");
  admin.reset();
  ASSERT_NO_FATAL_FAILURE(restartServer());
  admin = adminSession<QueryLine>("use sid=1");
  EXPECT_EQ(channelNames(), "Default\\sChannel Before Thawed ");
}

INSTANTIATE_TEST_SUITE_P(Databases, FrozenDatabase, ::testing::Values(DatabaseKind::postgresql, DatabaseKind::mariadb),
                         databaseTestName);

}  // namespace
