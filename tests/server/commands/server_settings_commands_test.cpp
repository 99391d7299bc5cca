// serverinfo, serveredit, instanceedit, hostinfo, gm and the checks of
// servercreate, serverstart and serverstop that run before a server is
// touched.

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/variables/instance_properties.h"
#include "server/commands/query_commands_fixture.h"
#include "server/commands/server_creation.h"
#include "server/database/property_rows.h"
#include "support/free_port.h"

namespace {

// Drives instance and server administration lines through the command fixture and compares the
// error line, the reply, and the values left in the manager, the database and the running file
// transfer service. SetUp puts the rights for login and server selection in place first and then
// logs in as serveradmin, so the tests start from one logged-in session. Tests mostly send a line
// without its right, add that right with grantClient(1, ...) and send it again, which makes the
// order of the lines part of what is checked. One test calls readServerProperties directly and
// needs no session.
class ServerSettingsCommands : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    grant("b_serverquery_login");
    grant("b_virtualserver_select");
    say("login serveradmin secret");
  }
  // The stored template value of a property, empty when there is none.
  std::string storedTemplateValue(const std::string& name) {
    // Loads row set 0, 0 of the server table into a fresh Variables, so the result comes from the
    // database and not from the defaults the manager holds in memory.
    Variables stored(virtualServerPropertyPrototype());
    EXPECT_EQ(loadPropertiesById(stored, PropertyTable::server, 0, 0), ERROR_ok);
    return stored.getVariableAsString(static_cast<uint64_t>(stored.prototype().findIndex(name)));
  }
};

// With no server selected, serverinfo and serveredit work on the template. The ordinary info right
// is granted first to show that it does not open the template.
TEST_F(ServerSettingsCommands, TemplateInfoAndEditAskTheTemplateRight) {
  grantClient(1, "b_virtualserver_info_view");
  say("serverinfo");
  // rfind with start 0 can match only at the front, so this is a "starts with" check; the rest of
  // a 2568 line is left open.
  EXPECT_EQ(last().rfind("error id=2568 ", 0), 0u) << last();
  grantClient(1, "b_virtualserver_change_template");
  say("serverinfo");
  const std::string info = reply();
  // Takes the text after the last blank, so the status must also be the last property of the
  // reply.
  EXPECT_EQ(info.substr(info.rfind(' ') + 1), "virtualserver_status=template");
  EXPECT_EQ(info.find("virtualserver_keypair"), std::string::npos);
  EXPECT_EQ(info.find("virtualserver_clientsonline"), std::string::npos);  // not a stored property

  // "many" is no number and gives a convert error, while 59 converts but is refused for its size.
  // In the C++ text "\\s" is the two characters the query protocol uses for a blank, so
  // "Fresh\\sdefaults" is stored as "Fresh defaults".
  const std::pair<const char*, const char*> cases[] = {
      {"serveredit virtualserver_port=10000", "error id=1538 msg=invalid\\sparameter"},
      {"serveredit virtualserver_password=x", "error id=1538 msg=invalid\\sparameter"},
      {"serveredit virtualserver_maxclients=many", "error id=1540 msg=convert\\serror"},
      {"serveredit virtualserver_hostbanner_gfx_interval=59", "error id=1541 msg=invalid\\sparameter\\ssize"},
      {"serveredit virtualserver_name=Fresh\\sdefaults virtualserver_maxclients=12", "error id=0 msg=ok"},
  };
  expectResults(cases);
  // An accepted edit has to show in both places: the defaults in memory and the stored template.
  EXPECT_EQ(manager.defaultServerProperties().getVariableAsString(server_prop::virtualserver_name), "Fresh defaults");
  EXPECT_EQ(storedTemplateValue("virtualserver_name"), "Fresh defaults");
  EXPECT_EQ(storedTemplateValue("virtualserver_maxclients"), "12");
}

TEST_F(ServerSettingsCommands, ServerInfoOfARunningServer) {
  auto server = onlineServer(1);
  // The value is 2^32 + 7. The reply is expected to show 7, the low 32 bits, while the property
  // itself is set with all 64.
  server->setVariableAsUInt64(server_prop::virtualserver_icon_id, 4294967296ull + 7);
  say("use 1");
  say("serverinfo");
  EXPECT_EQ(last().rfind("error id=2568 ", 0), 0u);
  grantClient(1, "b_virtualserver_info_view");
  say("serverinfo");
  const std::string info = reply();
  // The blanks on both sides pin the whole pair: without the last one, "=7" would also match
  // "=70".
  EXPECT_NE(info.find(" virtualserver_icon_id=7 "), std::string::npos) << info;
  // The one query client counted is this session, which entered with "use 1".
  EXPECT_NE(info.find(" virtualserver_queryclientsonline=1 "), std::string::npos) << info;
  EXPECT_NE(info.find(" virtualserver_status=online "), std::string::npos) << info;
  EXPECT_EQ(info.find("virtualserver_keypair"), std::string::npos);
  EXPECT_NE(info.find(" connection_packets_sent_total=0 "), std::string::npos) << info;
}

TEST_F(ServerSettingsCommands, InstanceEditChecksGroupsAndKeepsWhatItCannotTake) {
  grantClient(1, "b_serverinstance_modify_settings");
  Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
  // Read before the edits, because two of the refused lines name this very property and must leave
  // it as it was.
  const uint64_t guestGroup = instance.getVariableAsUInt64(instance_prop::serverinstance_guest_serverquery_group);
  const std::pair<const char*, const char*> cases[] = {
      {"instanceedit serverinstance_database_version=1", "error id=1538 msg=invalid\\sparameter"},
      {"instanceedit serverinstance_guest_serverquery_group=x", "error id=1540 msg=convert\\serror"},
      // Group 4 is a regular template group, 999 no group at all.
      {"instanceedit serverinstance_guest_serverquery_group=4", "error id=2560 msg=invalid\\sgroup\\sID"},
      {"instanceedit serverinstance_template_serverdefault_group=999", "error id=2560 msg=invalid\\sgroup\\sID"},
      {"instanceedit serverinstance_template_channeladmin_group=999", "error id=2560 msg=invalid\\sgroup\\sID"},
  };
  expectResults(cases);
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_guest_serverquery_group), guestGroup);
  // An accepted line after the refusals shows that the right was in force and that those lines
  // failed on their parameters.
  say("instanceedit serverinstance_serverquery_flood_commands=77");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_EQ(instance.getVariableAsUInt64(instance_prop::serverinstance_serverquery_flood_commands), 77u);
}

TEST_F(ServerSettingsCommands, InstanceBandwidthLimitsReachTheRunningFileTransferService) {
  grantClient(1, "b_serverinstance_modify_settings");
  // All 64 bits set, the largest uint64_t, stands for no limit in both directions.
  const uint64_t unlimited = ~uint64_t{0};
  // The service has to run before the edits, as the test is about limits changing under it. ASSERT
  // ends the test on a failed start, since the next line dereferences the file manager.
  ASSERT_EQ(manager.startFileManager(dir.str() + "/files", {"127.0.0.1"}, freeLoopbackPort(SOCK_STREAM), unlimited,
                                     unlimited),
            0u);
  const filetransfer::FileManager& service = *manager.fileManager();
  // Download first, upload second; a limit not given stays.
  say("instanceedit serverinstance_max_upload_total_bandwidth=100000");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_EQ(service.limit(), (bandwidth::Pair{unlimited, 100000}));
  say("instanceedit serverinstance_max_download_total_bandwidth=200000");
  EXPECT_EQ(service.limit(), (bandwidth::Pair{200000, 100000}));
  // A refused edit changes neither what is stored nor what is in force.
  say("instanceedit serverinstance_max_download_total_bandwidth=300000 serverinstance_guest_serverquery_group=999");
  EXPECT_EQ(last(), "error id=2560 msg=invalid\\sgroup\\sID");
  // The valid 300000 stands before the bad group in the refused line. The limit staying at 200000
  // shows that the whole line is checked before a part of it is applied.
  EXPECT_EQ(service.limit(), (bandwidth::Pair{200000, 100000}));
}

TEST_F(ServerSettingsCommands, HostInfoCountsVoiceSlotsAndClients) {
  grantClient(1, "b_serverinstance_info_view");
  // The slots of both servers are added up: 32 + 10 = 42.
  onlineServer(1, 32);
  onlineServer(2, 10);
  // Connection 7 enters server 1 as a query client; the online total below must still be 0, as it
  // counts voice clients.
  say("use 1", 7);
  say("hostinfo");
  const std::string info = reply();
  EXPECT_NE(info.find("virtualservers_running_total=2 virtualservers_total_maxclients=42 "
                      "virtualservers_total_clients_online=0 "),
            std::string::npos)
      << info;
}

// The checks come in the order right, parameter, length, and the lines are sent in that order.
TEST_F(ServerSettingsCommands, GlobalMessageChecks) {
  say("gm msg=hi");
  EXPECT_EQ(last().rfind("error id=2568 ", 0), 0u);
  grantClient(1, "b_serverinstance_textmessage_send");
  say("gm");
  EXPECT_EQ(last(), "error id=1539 msg=parameter\\snot\\sfound");
  // 9000 characters pass here although 8193 are refused below: the length matters once there is a
  // running server to send to.
  say("gm msg=" + std::string(9000, 'x'));
  EXPECT_EQ(last(), "error id=0 msg=ok");  // no server to reach
  onlineServer(1);
  say("gm msg=" + std::string(8193, 'x'));
  EXPECT_EQ(last(), "error id=1541 msg=invalid\\sparameter\\ssize");
}

// Port and password, which serveredit refuses for the template, are accepted for a new server,
// while id, uptime and file base are not for the caller to set.
TEST_F(ServerSettingsCommands, NewServerPropertiesRefuseWhatTheServerKeeps) {
  const struct {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"servercreate", ERROR_ok},
      {"servercreate virtualserver_port=10000 virtualserver_autostart=0 virtualserver_password=x", ERROR_ok},
      {"servercreate virtualserver_uptime=5", ERROR_invalid_parameter},
      {"servercreate virtualserver_id=3", ERROR_invalid_parameter},
      {"servercreate virtualserver_filebase=x", ERROR_invalid_parameter},
      {"servercreate virtualserver_maxclients=x", ERROR_convert_error},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so that no value read from one line is still there for the next.
    Variables properties(virtualServerPropertyPrototype());
    EXPECT_EQ(readServerProperties(c.text, properties), c.code) << c.text;
  }
  // A name that is no valid text is dropped; a welcome message keeps its
  // line breaks.
  Variables properties(virtualServerPropertyPrototype());
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one. The "\\n" is the protocol's own escape and has to arrive as a real line break.
  ASSERT_EQ(readServerProperties("servercreate virtualserver_name=a\xff"
                                 "b virtualserver_welcomemessage=a\\nb",
                                 properties),
            ERROR_ok);
  // The call returned ERROR_ok, so the bad name is left out silently and does not fail the line.
  EXPECT_EQ(properties.getVariableAsString(server_prop::virtualserver_name), "");
  EXPECT_EQ(properties.getVariableAsString(server_prop::virtualserver_welcomemessage), "a\nb");
}

TEST_F(ServerSettingsCommands, LifecycleRefusalsComeBeforeAnyChange) {
  auto server = onlineServer(1);
  // Gives the running server a known port, which the servercreate further down then collides with.
  EXPECT_EQ(server->setVariableAsString(server_prop::virtualserver_port, "9987"), ERROR_ok);
  // The table runs before any lifecycle right is granted. For the unknown server 2, serverstart
  // asks the right first and answers 2568, while serverstop looks at the status first and answers
  // 1033.
  const std::pair<const char*, const char*> refusals[] = {
      {"servercreate", "error id=2568"},
      {"serverstart", "error id=1539 msg=parameter\\snot\\sfound"},
      {"serverstart sid=x", "error id=1540 msg=convert\\serror"},
      {"serverstart sid=2", "error id=2568"},
      {"serverstop", "error id=1539 msg=parameter\\snot\\sfound"},
      {"serverstop sid=x", "error id=1540 msg=convert\\serror"},
      {"serverstop sid=2", "error id=1033 msg=server\\sis\\snot\\srunning"},  // before any right is asked
      {"serverstop sid=1", "error id=2568"},
  };
  for (const auto& [line, expected] : refusals) {
    say(line);
    EXPECT_EQ(last().rfind(expected, 0), 0u) << line << ": " << last();
  }
  for (const char* p : {"b_virtualserver_create", "b_virtualserver_start_any"}) grantClient(1, p);
  // Port 9987 belongs to the running server 1, so the create is refused before a second server
  // comes into being.
  say("servercreate virtualserver_port=9987");
  EXPECT_EQ(last(), "error id=257 msg=unable\\sto\\sbind\\snetwork\\sport");
  say("servercreate virtualserver_port=x");
  EXPECT_EQ(last(), "error id=1540 msg=convert\\serror");
  say("servercreate virtualserver_uptime=1");
  EXPECT_EQ(last(), "error id=1538 msg=invalid\\sparameter");
  // The same line gave 2568 in the table; with the right granted it gets as far as looking for the
  // server.
  say("serverstart sid=2");  // no such server stored
  EXPECT_EQ(last(), "error id=1024 msg=invalid\\sserverID");
  // Server 1 is already online, and a start is no valid step from that status.
  say("serverstart sid=1");
  EXPECT_EQ(last(), "error id=1035 msg=server\\sgot\\san\\sinvalid\\sstatus\\sfor\\sthis\\soperation");
}

TEST_F(ServerSettingsCommands, PasswordChecksAndServerLinesAreForVoiceConnections) {
  // Without a selected server the missing server is reported; once on a server, the same line is
  // an unknown command for a query client.
  say("verifyserverpassword password=x");
  EXPECT_EQ(last(), "error id=1024 msg=invalid\\sserverID");
  onlineServer(1);
  say("use 1");
  const std::pair<const char*, const char*> cases[] = {
      {"verifyserverpassword password=x", "error id=256 msg=command\\snot\\sfound"},
      {"verifychannelpassword cid=1 password=x", "error id=256 msg=command\\snot\\sfound"},
      {"dummy_newip", "error id=256 msg=command\\snot\\sfound"},
  };
  expectResults(cases);
  // The word refused just above is accepted when the line carries the flag for lines the server
  // makes itself.
  say("dummy_newip", 42, CommandInvoker::kFlagServerMade);
  EXPECT_EQ(last(), "error id=0 msg=ok");
}

}  // namespace
