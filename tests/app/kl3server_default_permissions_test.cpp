// End-to-end, a fresh install with its default permission set: the
// serveradmin login administers the default virtual server over raw
// ServerQuery, a session that has not logged in may do nothing else, and the
// default server got working groups from the templates.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <utility>

#include "query_answer.h"
#include "query_line.h"
#include "server_fixture.h"
#include "server_process.h"

namespace {

const std::string kOk = "error id=0 msg=ok\n\r";

using query_answer::resultLine;

class Kl3ServerDefaultPermissions : public FirstStartServerTest {};

TEST_F(Kl3ServerDefaultPermissions, TheServerAdminAdministersAFreshInstallAndAGuestSessionOnlyLogsIn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(waitForMadePassword());

  {
    // Insufficient client permissions (2568) for everything past the login.
    QueryLine guest(server->queryPort());
    for (const char* command : {"serverlist", "use 1", "instanceinfo", "serverprocessstop"})
      EXPECT_EQ(resultLine(guest.command(command)).rfind("error id=2568 ", 0), 0u) << command;
  }

  QueryLine admin(server->queryPort());
  ASSERT_EQ(admin.command("login serveradmin " + madePassword), kOk);
  const std::string list = admin.command("serverlist");
  EXPECT_NE(list.find("virtualserver_id=1 "), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with(kOk)) << list;
  ASSERT_EQ(admin.command("use 1"), kOk);
  const std::string info = admin.command("serverinfo");
  EXPECT_NE(info.find("virtualserver_name="), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with(kOk)) << info;
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();

  // The default server's groups are copies of the templates, rights included.
  EXPECT_EQ(sqliteQuery(dir.path(),
                        "SELECT g.name FROM perm_server_group p JOIN groups_server g ON g.server_id = "
                        "p.server_id AND g.group_id = p.id1 WHERE p.server_id = 1 AND p.perm_id = "
                        "'b_channel_join_permanent' ORDER BY g.name;"),
            "Guest\nNormal\nServer Admin\n");
  EXPECT_EQ(sqliteQuery(dir.path(),
                        "SELECT g.name FROM perm_channel_groups p JOIN groups_channel g ON g.server_id = "
                        "p.server_id AND g.group_id = p.id1 WHERE p.server_id = 1 AND p.perm_id = "
                        "'i_client_talk_power' ORDER BY g.name;"),
            "Channel Admin\nOperator\nVoice\n");
}

}  // namespace
