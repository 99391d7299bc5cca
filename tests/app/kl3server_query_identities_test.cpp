// End-to-end, on every database back end: ServerQuery identities. Login
// names with a blank (stored escaped) log in whichever way they were made,
// another owner's API key is refused with the right that is missing rather
// than hidden, and the lines the server makes itself are unknown to a peer.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/ids/permission_ids.h"
#include "voice_database_fixture.h"

namespace {

using query_answer::fieldOf;
using query_answer::resultLine;

class QueryIdentities : public VoiceDatabaseTest {
 protected:
  // A fresh session's result of logging in, both ways a name can be given.
  std::string logsIn(const std::string& escapedName, const std::string& password) {
    QuerySession plain(server->queryPort());
    const std::string first = plain.result("login " + escapedName + " " + password);
    QuerySession named(server->queryPort());
    const std::string second =
        named.result("login client_login_name=" + escapedName + " client_login_password=" + password);
    return first == second ? first : first + " / " + second;
  }
};

TEST_P(QueryIdentities, LoginNamesWithBlanksLogIn) {
  auto owl = joinAs("127.0.0.2", "owl");
  ASSERT_TRUE(owl);
  // A login of a server's client entry.
  const std::string onServer =
      admin->command("queryloginadd client_login_name=night\\sowl cldbid=" + databaseIdOf(*owl));
  ASSERT_EQ(resultLine(onServer), kOk + "\n\r") << onServer;
  // The reply escapes the stored (escaped) name once more.
  EXPECT_EQ(fieldOf(onServer, "client_login_name"), "night\\\\sowl");
  EXPECT_EQ(logsIn("night\\sowl", fieldOf(onServer, "client_login_password")), kOk);

  // An instance login.
  QuerySession instance(server->queryPort());
  ASSERT_EQ(instance.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  const std::string onInstance = instance.command("queryloginadd client_login_name=day\\sowl");
  ASSERT_EQ(resultLine(onInstance), kOk + "\n\r") << onInstance;
  EXPECT_EQ(logsIn("day\\sowl", fieldOf(onInstance, "client_login_password")), kOk);

  // A voice client's own login (a Server Admin may make one).
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + serverGroupNamed("Server\\sAdmin") +
                          " cldbid=" + databaseIdOf(*owl)),
            kOk);
  owl->sendCommand("clientsetserverquerylogin client_login_name=barn\\sowl");
  const auto password = owl->waitForCommand("notifyclientserverqueryloginpassword", 10000);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(logsIn("barn\\sowl", fieldOf(*password, "client_login_password")), kOk);
  // The earlier login of the same entry was replaced.
  EXPECT_EQ(logsIn("night\\sowl", fieldOf(onServer, "client_login_password")),
            "error id=520 msg=invalid\\sloginname\\sor\\spassword");
}

TEST_P(QueryIdentities, AnotherOwnersKeyIsRefusedNotHidden) {
  const std::string serverKey = admin->command("apikeyadd scope=manage");
  ASSERT_EQ(resultLine(serverKey), kOk + "\n\r") << serverKey;
  QuerySession instance(server->queryPort());
  ASSERT_EQ(instance.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  const std::string instanceKey = instance.command("apikeyadd scope=read");
  ASSERT_EQ(resultLine(instanceKey), kOk + "\n\r") << instanceKey;

  // A guest's login at instance level.
  auto guest = joinAs("127.0.0.3", "guest");
  ASSERT_TRUE(guest);
  const std::string login = admin->command("queryloginadd client_login_name=guest cldbid=" + databaseIdOf(*guest));
  ASSERT_EQ(resultLine(login), kOk + "\n\r") << login;
  QuerySession guestSession(server->queryPort());
  ASSERT_EQ(guestSession.result("login guest " + fieldOf(login, "client_login_password")), kOk);
  const std::string refused = "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=" +
                              std::to_string(getPermissionIdByName("b_virtualserver_apikey_manage"));
  for (const std::string& key : {serverKey, instanceKey}) {
    EXPECT_EQ(guestSession.result("apikeydel id=" + fieldOf(key, "id")), refused) << key;
  }
  EXPECT_EQ(guestSession.result("apikeydel id=999999"), "error id=5123 msg=invalid\\sapikey\\sid");
  const std::string listed = instance.command("apikeylist cldbid=*");
  EXPECT_NE(listed.find("id=" + fieldOf(serverKey, "id") + " "), std::string::npos) << listed;
  EXPECT_NE(listed.find("id=" + fieldOf(instanceKey, "id") + " "), std::string::npos) << listed;
}

TEST_P(QueryIdentities, TheServersOwnLinesAreUnknownToAPeer) {
  for (const char* line : {"dummy_newip", "dummy_connectfailed", "dummy_connectionlost immediate=1"})
    EXPECT_EQ(admin->result(line), "error id=256 msg=command\\snot\\sfound") << line;
  EXPECT_EQ(fieldOf(admin->command("whoami"), "virtualserver_id"), "1") << "the session went on";
  // A voice client typing them is answered the same and stays connected.
  auto peer = joinAs("127.0.0.2", "peer");
  ASSERT_TRUE(peer);
  for (const char* line : {"dummy_newip", "dummy_connectfailed status=1797", "dummy_connectionlost immediate=1"})
    EXPECT_EQ(voiceResult(*peer, line), "error id=256 msg=command\\snot\\sfound") << line;
  EXPECT_EQ(voiceResult(*peer, "clientupdate client_nickname=peer2"), "error id=0 msg=ok");
}

KL3_ON_EVERY_DATABASE(QueryIdentities);

}  // namespace
