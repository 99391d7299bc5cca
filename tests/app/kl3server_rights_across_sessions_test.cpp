// End-to-end on each database back end: the serveradmin login keeps its
// rights from one ServerQuery session to the next, however the session ends
// (quit, logout, a dropped connection), and across a restart of the server.
// The rights come from a stored membership in the query admin group; a
// session that ends must not take it along.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "query_answer.h"
#include "query_line.h"
#include "server_database.h"
#include "server_fixture.h"

namespace {

const std::string kOk = "error id=0 msg=ok\n\r";

using query_answer::resultLine;

enum class SessionEnd { quit, logout, drop };

const char* sessionEndName(SessionEnd end) {
  return end == SessionEnd::quit ? "quit" : end == SessionEnd::logout ? "logout" : "dropped connection";
}

class RightsAcrossSessions : public OnEveryDatabase {
 protected:
  // One administrator session: everything the user tried answers
  // ok, then the session ends as `end` says.
  void oneAdminSession(SessionEnd end, const std::string& round) {
    SCOPED_TRACE(round + ", ended by " + sessionEndName(end));
    auto session = std::make_unique<QueryLine>(server->queryPort());
    ASSERT_EQ(session->command(std::string("login serveradmin ") + kAdminPassword), kOk);
    for (const char* command : {"serverlist", "use 1", "serverinfo", "instanceinfo"})
      EXPECT_EQ(resultLine(session->command(command)), kOk) << command;
    switch (end) {
      case SessionEnd::quit:
        EXPECT_EQ(session->command("quit"), kOk);
        break;
      case SessionEnd::logout:
        EXPECT_EQ(session->command("logout"), kOk);
        // The session goes on as a guest, without the administrator's rights.
        EXPECT_EQ(resultLine(session->command("serverlist")).rfind("error id=2568 ", 0), 0u);
        break;
      case SessionEnd::drop:
        break;
    }
    session.reset();
  }
};

TEST_P(RightsAcrossSessions, ServerAdminKeepsItsRightsAfterQuitLogoutDropAndRestart) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const SessionEnd ends[] = {SessionEnd::quit, SessionEnd::logout, SessionEnd::drop};
  for (int round = 0; round < 5; ++round)
    ASSERT_NO_FATAL_FAILURE(oneAdminSession(ends[round % 3], "round " + std::to_string(round + 1)));

  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (int round = 0; round < 3; ++round)
    ASSERT_NO_FATAL_FAILURE(oneAdminSession(ends[round], "after the restart, round " + std::to_string(round + 1)));
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
}

KL3_ON_EVERY_DATABASE(RightsAcrossSessions);

}  // namespace
