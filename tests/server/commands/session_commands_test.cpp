// login, logout, use, quit and the notify registration of a ServerQuery
// session, through the dispatcher.

#include "common/ids/error_codes.h"
#include "server/commands/query_commands_fixture.h"

namespace {

// Runs the life of a query session through the dispatcher: logging in and out, entering and
// leaving a server, registering for notifications and quitting. State is checked from several
// sides, namely the error line, the whoami reply, the session's server and client id, and the
// client list of the server. The second argument of say picks the connection, 42 when left out,
// which lets a test play several sessions against one server. A session moves from guest to logged
// in and from no server to a selected one, and the tests follow what each step keeps or drops.
class SessionCommands : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    // Granted up front because the tests also let connections that never log in select a server
    // and register.
    for (const char* p : {"b_serverquery_login", "b_virtualserver_select", "b_virtualserver_notify_register",
                          "b_virtualserver_notify_unregister"})
      grant(p);
  }
  // Sends and reads on the same connection, so sessions playing side by side do not see each
  // other's reply.
  std::string whoami(uint64_t connection = 42) {
    say("whoami", connection);
    return reply(connection);
  }
};

TEST_F(SessionCommands, LoginFormsAndFailures) {
  // The name and the password may each be bare or given as a pair, also mixed, but there must be
  // exactly two of them. The name with a quote and SQL words in it is looked up as plain text and
  // matches no account.
  const std::pair<const char*, const char*> cases[] = {
      {"login x", "error id=1538 msg=invalid\\sparameter"},
      {"login a b c", "error id=1538 msg=invalid\\sparameter"},
      {"login serveradmin wrong", "error id=520 msg=invalid\\sloginname\\sor\\spassword"},
      {"login client_login_name=\\\\'\\sOR\\sclient_id=1\\s--\\s client_login_password=x",
       "error id=520 msg=invalid\\sloginname\\sor\\spassword"},
      {"login client_login_name=serveradmin secret", "error id=0 msg=ok"},
      {"login client_login_name=serveradmin client_login_password=secret", "error id=0 msg=ok"},
      {"login serveradmin secret", "error id=0 msg=ok"},
  };
  expectResults(cases);
  // A name holding a NUL byte is no account, whatever comes before or after.
  for (const std::string& name : {std::string("serveradmin\0", 12), std::string("serveradmin\0x", 13)}) {
    // The lengths 12 and 13 are passed to std::string because a plain literal would end at the
    // NUL: "serveradmin" has 11 characters, so 12 takes in the NUL and 13 the "x" behind it.
    say("login client_login_name=" + name + " client_login_password=secret");
    EXPECT_EQ(last(), "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  }
  // A password holding "=" is the whole third token.
  exec("UPDATE clients SET client_login_password = '" + sha1Base64("a=b") + "' WHERE client_id = 1;");
  // The stored hash was replaced by that of "a=b" just before, so the login succeeds only if the
  // token is not split at "=".
  say("login serveradmin a=b");
  EXPECT_EQ(last(), "error id=0 msg=ok");
}

TEST_F(SessionCommands, FailedLoginIsLoggedCountedAndLeavesAGuest) {
  say("login serveradmin secret");
  // The same connection that is already logged in, now with a wrong password and another address,
  // which the log line has to name.
  say("login serveradmin wrong", 42, 0, "127.0.0.2", 6001);
  EXPECT_EQ(
      log.count("query from 42 127.0.0.2:6001 attempted to login with account \"serveradmin\" and failed!", LOG_INFO),
      1u);
  // The log may name the account but must not hold the password that was tried.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("wrong"), std::string::npos) << line.text;
  // client_database_id is back at 0: the failed attempt also ended the earlier login. Keys without
  // "=" are empty values.
  EXPECT_EQ(whoami(),
            "virtualserver_status=unknown virtualserver_unique_identifier virtualserver_port=0 virtualserver_id=0 "
            "client_id=0 client_channel_id=0 client_nickname client_database_id=0 client_login_name "
            "client_unique_identifier client_origin_server_id=0");
  // The same reply with database id 1 and the login name filled in; the server fields stay empty
  // because no server is selected.
  say("login serveradmin secret");
  EXPECT_EQ(whoami(),
            "virtualserver_status=unknown virtualserver_unique_identifier virtualserver_port=0 virtualserver_id=0 "
            "client_id=0 client_channel_id=0 client_nickname client_database_id=1 client_login_name=serveradmin "
            "client_unique_identifier=serveradmin client_origin_server_id=0");
}

TEST_F(SessionCommands, InternalLoginFormNeedsTheServerFlag) {
  // A peer's line with cldbid and sid is an ordinary three-token login.
  say("login cldbid=1 sid=0");
  EXPECT_EQ(last(), "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  say("whoami");
  EXPECT_NE(reply().find("client_database_id=0"), std::string::npos);
}

TEST_F(SessionCommands, UseSelectsLeavesAndReentersUnderANewLogin) {
  auto server = onlineServer(1);
  // The running server and its stored row get the same port, so "use port=9987" further down means
  // server 1 in both.
  EXPECT_EQ(server->setVariableAsString(server_prop::virtualserver_port, "9987"), ERROR_ok);
  exec("INSERT INTO servers (server_id, server_port, server_machine_id) VALUES (1, 9987, '');");

  say("use 1");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_EQ(session.getServerID(42), 1u);
  // Kept so that the later checks can tell staying on the server from leaving it and coming back.
  const uint16_t guestId = session.getClientID(42);
  ASSERT_NE(guestId, 0);
  EXPECT_NE(
      whoami().find("virtualserver_status=online virtualserver_id=1 virtualserver_unique_identifier "
                    "virtualserver_port=9987 client_id=" +
                    std::to_string(guestId) + " client_channel_id=0 client_nickname=Unknown client_database_id=0"),
      std::string::npos)
      << reply();

  say("use sid=1");  // already there: nothing changes
  EXPECT_EQ(session.getClientID(42), guestId);

  // Logging in again leaves the server and comes back under the new name.
  say("login serveradmin secret");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  // The session is on the server again without a new "use"; only its client changed.
  const uint16_t adminId = session.getClientID(42);
  EXPECT_NE(adminId, 0);
  {
    // The lock covers just the reads of the client list and is released at the end of the block,
    // before the next line is sent.
    VirtualServerBase::ServerLock lock(*server);
    // The server may give the freed id to the new client. In that case the old id would find the
    // new client, so id 0, which is no client, is asked for instead.
    EXPECT_EQ(server->getClient(guestId == adminId ? 0 : guestId), nullptr);
    ASSERT_NE(server->getClient(adminId), nullptr);
    EXPECT_EQ(server->getClient(adminId)->nickname, "ServerAdmin");
  }

  say("use");  // the word alone deselects
  EXPECT_EQ(session.getServerID(42), 0u);
  EXPECT_EQ(session.getClientID(42), 0);
  say("use port=9987");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_EQ(session.getServerID(42), 1u);
  say("use 0");
  EXPECT_EQ(session.getServerID(42), 0u);
}

TEST_F(SessionCommands, UseRefusals) {
  onlineServer(1);
  // Server 3 gets a status only. It shows that a server still booting is told apart from server 2,
  // which has no status and counts as not running.
  setServerStatus(3, SERVER_STATUS_BOOTING_UP);
  statusesSet.push_back(3);
  const std::pair<const char*, const char*> cases[] = {
      {"use sid=2", "error id=1033 msg=server\\sis\\snot\\srunning"},
      {"use sid=3", "error id=1035 msg=server\\sgot\\san\\sinvalid\\sstatus\\sfor\\sthis\\soperation"},
      {"use port=1", "error id=1024 msg=invalid\\sserverID"},
      {"use sid=x", "error id=1540 msg=convert\\serror"},
      {"use 1 client_nickname=ab", "error id=1541 msg=invalid\\sparameter\\ssize"},
  };
  for (const auto& [line, expected] : cases) {
    say(line);
    EXPECT_EQ(last(), expected) << line;
    // A refused line must leave the session outside. This matters most for the last case, where
    // server 1 is online and just the nickname "ab" is refused.
    EXPECT_EQ(session.getServerID(42), 0u) << line;
  }
}

TEST_F(SessionCommands, GuestsGetNumberedNamesAndTheLimitSparesTheSoleAdmin) {
  // Connection 1 takes the only place, so guest 2 is refused. As serveradmin the same connection
  // gets in over the limit, because no other serveradmin session is there yet.
  auto server = onlineServer(1, 0);  // room for one query client
  say("use 1", 1);
  EXPECT_EQ(last(1), "error id=0 msg=ok");
  say("use 1", 2);
  EXPECT_EQ(last(2), "error id=1027 msg=server\\smaxclient\\sreached");
  say("login serveradmin secret", 2);
  say("use 1", 2);
  EXPECT_EQ(last(2), "error id=0 msg=ok");
  // A second serveradmin session is no longer the sole one.
  say("login serveradmin secret", 3);
  say("use 1", 3);
  EXPECT_EQ(last(3), "error id=1027 msg=server\\smaxclient\\sreached");

  // Raised so that a second guest can enter beside connection 1, whose name "Unknown" is taken;
  // the newcomer gets "Unknown1".
  server->setVariableAsUInt64(server_prop::virtualserver_maxclients, 10);
  say("use 1", 4);
  // Taken after the last line is sent and held to the end of the test for both lookups.
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_EQ(server->getClient(session.getClientID(1))->nickname, "Unknown");
  EXPECT_EQ(server->getClient(session.getClientID(4))->nickname, "Unknown1");
}

TEST_F(SessionCommands, RegisteredSessionsSeeOthersEnter) {
  onlineServer(1);
  say("use sid=1", 1);
  say("servernotifyregister event=server", 1);
  EXPECT_EQ(last(1), "error id=0 msg=ok");
  say("use sid=1", 2);
  const auto seen = session.textsOf(1);
  // ASSERT, because the index below would wrap around on an empty list.
  ASSERT_GE(seen.size(), 3u);
  // The entry of connection 2 has to be the last text connection 1 received, after the replies to
  // its own lines.
  EXPECT_EQ(seen[seen.size() - 1].rfind("notifycliententerview cfid=0 ctid=0 reasonid=0 clid=", 0), 0u) << seen.back();

  say("servernotifyunregister", 1);
  // Counted after the reply to the unregister line. One session entering and another quitting must
  // add nothing to it.
  const size_t before = session.textsOf(1).size();
  say("use sid=1", 3);
  say("quit", 2);
  EXPECT_EQ(session.textsOf(1).size(), before);
}

TEST_F(SessionCommands, NotifyRegisterRefusals) {
  say("servernotifyregister event=server");
  EXPECT_EQ(last(), "error id=1024 msg=invalid\\sserverID");
  onlineServer(1);
  say("use 1");
  // A missing id is found before the event name is judged: "nope" alone gives 1539, and only with
  // id=1 does it give 1538. The events server and textprivate need no id.
  const std::pair<const char*, const char*> cases[] = {
      {"servernotifyregister", "error id=1539 msg=parameter\\snot\\sfound"},
      {"servernotifyregister event=channel", "error id=1539 msg=parameter\\snot\\sfound"},
      {"servernotifyregister event=nope", "error id=1539 msg=parameter\\snot\\sfound"},
      {"servernotifyregister event=nope id=1", "error id=1538 msg=invalid\\sparameter"},
      {"servernotifyregister event=channel id=x", "error id=1540 msg=convert\\serror"},
      {"servernotifyregister event=channel id=5", "error id=0 msg=ok"},
      {"servernotifyregister event=textprivate", "error id=0 msg=ok"},
  };
  expectResults(cases);
}

TEST_F(SessionCommands, LogoutAndQuit) {
  onlineServer(1);
  // A guest has no login to give up, which is an error and not a silent success.
  say("logout");
  EXPECT_EQ(last(), "error id=518 msg=not\\slogged\\sin");
  say("login serveradmin secret");
  say("use 1");
  say("logout");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  // Logging out also leaves the server, and the database id drops to 0.
  EXPECT_EQ(session.getServerID(42), 0u);
  EXPECT_EQ(session.getClientID(42), 0);
  say("whoami");
  EXPECT_NE(reply().find("client_database_id=0"), std::string::npos);

  say("use 1");
  // Remembered before quitting, as the session's own client id is 0 afterwards and could no longer
  // be looked up on the server.
  const uint16_t clientId = session.getClientID(42);
  say("quit");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  // Exactly one close, for this connection.
  EXPECT_EQ(session.closed, (std::vector<uint64_t>{42}));
  EXPECT_EQ(session.getClientID(42), 0);
  VirtualServerBase::ServerLock lock(*parser->manager().getServer(1));
  EXPECT_EQ(parser->manager().getServer(1)->getClient(clientId), nullptr);
}

TEST_F(SessionCommands, ServerMadeLinesOnly) {
  // From a peer these words do not exist, whatever the state of the session.
  for (const char* word : {"dummy_connectionlost", "dummy_connectfailed"}) {
    say(word);
    EXPECT_EQ(last(), "error id=256 msg=command\\snot\\sfound") << word;
  }
  say("login serveradmin secret");
  // With the server's own flag the lost connection is taken note of: the login made just before is
  // gone, so whoami reports database id 0.
  say("dummy_connectionlost", 42, CommandInvoker::kFlagServerMade);
  say("whoami");
  EXPECT_NE(reply().find("client_database_id=0"), std::string::npos);
}

}  // namespace
