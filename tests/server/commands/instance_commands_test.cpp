// instanceinfo, serverlist, serverdelete and serverprocessstop.

#include <atomic>

#include "common/ids/error_codes.h"
#include "server/commands/query_commands_fixture.h"
#include "server/database/server_statements.h"
#include "server/apikeys/query_api_key_manager.h"

namespace {

// Drives the instance-level commands over query session 42, logged in as serveradmin, and compares
// the text sent back. SetUp starts with the base set-up, which opens the database, clears the
// shipped group rights and registers the handlers; the grants and the login build on that. Stored
// servers are written straight into the SQL tables, while running ones come from onlineServer,
// whose statuses the base TearDown removes. A test that needs a service fills in `services` and
// registers the handlers again before it speaks.
class InstanceCommands : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    // The start parameters are a process-wide singleton, so the machine id is fixed here whatever
    // an earlier test left in it.
    MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::machine_id, "");
    // Granted to guests as well, since the session is still a guest when it says login; the other
    // rights go to client 1 alone.
    grant("b_serverquery_login");
    for (const char* p : {"b_serverinstance_info_view", "b_serverinstance_virtualserver_list", "b_virtualserver_delete",
                          "b_serverinstance_stop"})
      grantClient(1, p);
    say("login serveradmin secret");
  }
};

TEST_F(InstanceCommands, InstanceInfoLeavesInternalValuesOut) {
  say("instanceinfo");
  const std::string text = reply();
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("serverinstance_database_version=", 0), 0u) << text;
  // The leading space and the equals sign pin the whole key, not the tail of a longer one.
  EXPECT_NE(text.find(" serverinstance_filetransfer_port="), std::string::npos);
  EXPECT_NE(text.find(" serverinstance_serverquery_max_connections_per_ip="), std::string::npos);
  EXPECT_EQ(text.find("entropy"), std::string::npos);
  EXPECT_EQ(text.find("monthly"), std::string::npos);
}

TEST_F(InstanceCommands, ServerListShowsStatusAndOtherMachines) {
  say("serverlist");
  // With no server stored the answer is 1281; further down, stored servers that are merely
  // filtered out give ok without a record.
  EXPECT_EQ(last(), "error id=1281 msg=database\\sempty\\sresult\\sset");
  exec(
      "INSERT INTO servers (server_id, server_port, server_autostart, server_machine_id) VALUES "
      "(1, 9987, 1, ''), (2, 9988, 0, ''), (3, 9989, 1, 'elsewhere');");
  exec(
      "INSERT INTO server_properties (server_id, id, ident, value) VALUES (2, 2, 'virtualserver_name', 'Two "
      "words'), (2, 2, 'virtualserver_unique_identifier', 'U2');");
  onlineServer(1);

  say("serverlist -short");
  EXPECT_EQ(reply(),
            "virtualserver_id=1 virtualserver_port=9987 virtualserver_status=online|"
            "virtualserver_id=2 virtualserver_port=9988 virtualserver_status=offline");
  say("serverlist -onlyoffline -uid");
  EXPECT_EQ(reply(),
            "virtualserver_id=2 virtualserver_port=9988 virtualserver_status=offline "
            "virtualserver_name=Two\\swords virtualserver_autostart=0 virtualserver_machine_id "
            "virtualserver_unique_identifier=U2");
  // Port 9989 is stored, but for the server of another machine, so the lookup answers as for an
  // unknown server.
  const std::pair<const char*, const char*> byPort[] = {
      {"serveridgetbyport virtualserver_port=9988", "server_id=2"},
      {"serveridgetbyport virtualserver_port=9989", "error id=1024 msg=invalid\\sserverID"},
      {"serveridgetbyport virtualserver_port=x", "error id=1540 msg=convert\\serror"},
      {"serveridgetbyport", "error id=1539 msg=parameter\\snot\\sfound"},
  };
  for (const auto& [line, expected] : byPort) {
    say(line);
    // A success is compared by its record, a refusal by its result line.
    EXPECT_EQ(last() == "error id=0 msg=ok" ? reply() : last(), expected) << line;
  }
  say("serverlist -all -short");
  EXPECT_NE(reply().find("virtualserver_id=3 virtualserver_port=9989 virtualserver_status=other_instance"),
            std::string::npos);

  // Every server running: no record, still ok.
  setServerStatus(2, SERVER_STATUS_ONLINE);
  // setServerStatus was called directly, so the id is noted by hand for TearDown; onlineServer
  // does both.
  statusesSet.push_back(2);
  // Earlier texts go, so the exact comparison below shows that no record came before the result
  // line.
  session.clear();
  say("serverlist -onlyoffline");
  EXPECT_EQ(session.textsOf(42), (std::vector<std::string>{"error id=0 msg=ok"}));
}

TEST_F(InstanceCommands, DeleteRemovesTheStoppedServersFilesAndKeys) {
  Query_Api_Key_Manager keys(io);
  services.apiKeys = &keys;
  // SetUp registered the handlers before the key manager was set, so they are registered again.
  registerQueryCommands(*parser, services);
  exec("INSERT INTO servers (server_id, server_port, server_machine_id) VALUES (4, 9990, ''), (5, 9991, '');");
  // Server 5's path climbs back out: past virtualserver_5 to files, then to the directory that
  // holds files. Its delete must fail without removing anything there.
  exec(
      "INSERT INTO server_properties (server_id, id, ident, value) VALUES (4, 4, 'virtualserver_filebase', "
      "'files/virtualserver_4'), (5, 5, 'virtualserver_filebase', 'files/virtualserver_5/../..');");
  std::filesystem::create_directories(dir.path() / "files" / "virtualserver_4" / "internal");
  Query_Api_Key key;
  key.serverId = 4;
  key.ownerClientDbId = 1;
  key.scope = 1;
  ASSERT_EQ(keys.add(key), ERROR_ok);
  onlineServer(6);

  // The stored file bases are relative, so the working directory moves to the temporary one. It
  // belongs to the whole process and is put back before the checks; expectResults only uses
  // EXPECT, so a mismatch doesn't skip that.
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::pair<const char*, const char*> cases[] = {
      {"serverdelete", "error id=1539 msg=parameter\\snot\\sfound"},
      {"serverdelete sid=6", "error id=1035 msg=server\\sgot\\san\\sinvalid\\sstatus\\sfor\\sthis\\soperation"},
      {"serverdelete sid=99", "error id=1024 msg=invalid\\sserverID"},
      {"serverdelete sid=5", "error id=2052 msg=file\\sinput\\/output\\serror"},
      {"serverdelete sid=4", "error id=0 msg=ok"},
  };
  expectResults(cases);
  std::filesystem::current_path(oldDir);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "files" / "virtualserver_4"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "files"));
  EXPECT_EQ(log.count("deleted VirtualServer(4)", LOG_INFO), 1u);
  EXPECT_EQ(log.count("unable to remove virtualserver filebase, path: files/virtualserver_5/../..", LOG_ERROR), 1u);
  EXPECT_FALSE(keys.find(key.id).has_value());
  // The successful delete takes the row of server 4, while the failed file removal leaves that of
  // server 5.
  EXPECT_FALSE(dbGetServerById(4));
  EXPECT_TRUE(dbGetServerById(5));
}

TEST_F(InstanceCommands, ProcessStopAnswersThenAsksTheHost) {
  std::atomic<int> requests{0};
  services.requestProcessStop = [&requests] { ++requests; };
  registerQueryCommands(*parser, services);
  // A session on a server (which needn't be loaded: the stop only tells the
  // loaded ones its text).
  session.setServerID(1, 42);
  session.setClientID(5, 42);
  say("serverprocessstop reasonmsg=bye");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_EQ(requests.load(), 1);
  // Both ids were set to non-zero values above, so the zeros show that the stop took the session
  // off its server.
  EXPECT_EQ(session.getServerID(42), 0u);
  EXPECT_EQ(session.getClientID(42), 0);
}

}  // namespace
