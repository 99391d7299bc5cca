// End-to-end: ServerQuery sessions against the real kl3server over raw TCP:
// login, server selection, the server lifecycle, API keys, notifications,
// help texts, bindings and the process stop.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <regex>

#include "query_session.h"
#include "server_fixture.h"
#include "server_process.h"
#include "support/free_port.h"
#include "support/taken_port.h"

namespace fs = std::filesystem;

namespace {

const char* const kOk = "error id=0 msg=ok";

// The source tree's help texts.
fs::path sourceDocsDirectory() { return sourceSqlDirectory().parent_path() / "serverquerydocs"; }

class QueryCommandsEndToEnd : public FirstStartServerTest {
 protected:
  // Starts the server on a fresh database and reads its first-start password.
  void start(const std::vector<std::string>& args = {}) {
    fs::copy(sourceDocsDirectory(), dir.path() / "serverquerydocs", fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(startServer(args));
    // The credentials are shown once the library runs.
    ASSERT_NO_FATAL_FAILURE(waitForMadePassword());
  }
  std::string allLogs() { return serverLogs(dir.path()); }
  bool logShows(const std::string& text) {
    return ServerProcess::waitFor([&] { return allLogs().find(text) != std::string::npos; });
  }
};

TEST_F(QueryCommandsEndToEnd, VersionWhoamiAndLogin) {
  start();
  QuerySession guest(server->queryPort(), "127.0.0.2");
  EXPECT_TRUE(std::regex_match(guest.reply("version"), std::regex("version=\\S+ build=[0-9]+ platform=\\S+")));
  EXPECT_EQ(guest.reply("whoami"),
            "virtualserver_status=unknown virtualserver_unique_identifier virtualserver_port=0 virtualserver_id=0 "
            "client_id=0 client_channel_id=0 client_nickname client_database_id=0 client_login_name "
            "client_unique_identifier client_origin_server_id=0");

  EXPECT_EQ(guest.result("login x"), "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(guest.result("login serveradmin wrong"), "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  EXPECT_TRUE(logShows("query from ")) << allLogs();
  const std::regex failedLine(
      "INFO +\\|Query +\\| *\\|query from [0-9]+ 127\\.0\\.0\\.2:" + std::to_string(guest.localPort()) +
      " attempted to login with account \"serveradmin\" and failed!");
  EXPECT_TRUE(std::regex_search(allLogs(), failedLine)) << allLogs();
  EXPECT_EQ(allLogs().find("wrong"), std::string::npos);

  // Quotes and comment marks in the name are compared as text.
  EXPECT_EQ(guest.result("login client_login_name=\\\\'\\sOR\\sclient_id=1\\s--\\s client_login_password=x"),
            "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  EXPECT_EQ(guest.result("login serveradmin " + madePassword), kOk);
  EXPECT_NE(guest.reply("whoami").find("client_database_id=1 client_login_name=serveradmin"), std::string::npos);
  EXPECT_EQ(allLogs().find(madePassword), std::string::npos);
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

TEST_F(QueryCommandsEndToEnd, SelectionAndTheServerLifecycle) {
  start();
  auto admin = adminSession("");
  const std::string port = std::to_string(server->voicePort());
  for (const std::string& line : {std::string("use 1"), std::string("use sid=1"), "use port=" + port}) {
    EXPECT_EQ(admin->result(line), kOk) << line;
    EXPECT_EQ(admin->reply("whoami").rfind("virtualserver_status=online virtualserver_id=1 ", 0), 0u) << line;
  }
  // Edits reach the selected server, not the template.
  EXPECT_EQ(admin->result("serveredit virtualserver_name=Renamed"), kOk);
  EXPECT_NE(admin->reply("serverinfo").find(" virtualserver_name=Renamed "), std::string::npos);
  // The server's traffic report comes as the reply of its request.
  const std::string traffic = admin->command("serverrequestconnectioninfo");
  EXPECT_NE(traffic.find(" connection_packets_sent_total="), std::string::npos) << traffic;
  EXPECT_NE(traffic.find("error id=0 msg=ok"), std::string::npos) << traffic;
  EXPECT_EQ(admin->result("gm msg=Hello\\sall"), kOk);
  EXPECT_EQ(admin->result("use"), kOk);
  EXPECT_EQ(admin->reply("whoami").rfind("virtualserver_status=unknown ", 0), 0u);
  EXPECT_EQ(admin->reply("serverinfo").find("virtualserver_name=Renamed"), std::string::npos);
  EXPECT_NE(admin->reply("serverinfo").find(" virtualserver_status=template"), std::string::npos);

  // Stopped from its own session: back at instance level, and offline once
  // answered, so the next command may start it again.
  EXPECT_EQ(admin->result("use 1"), kOk);
  EXPECT_EQ(admin->result("serverstop sid=1"), kOk);
  EXPECT_NE(admin->reply("serverlist").find("virtualserver_status=offline"), std::string::npos);
  EXPECT_EQ(admin->reply("whoami").rfind("virtualserver_status=unknown ", 0), 0u);
  EXPECT_EQ(admin->result("use sid=1"), "error id=1033 msg=server\\sis\\snot\\srunning");
  EXPECT_EQ(admin->result("serverstart sid=1"), kOk);
  EXPECT_EQ(admin->result("use sid=1"), kOk);
  EXPECT_EQ(admin->resultsOfOneWrite({"serverstop sid=1", "serverstart sid=1"}), std::vector<std::string>(2, kOk));
  EXPECT_EQ(admin->result("serverstop sid=1"), kOk);

  // Up for query work only, down again when its last query client leaves.
  EXPECT_EQ(admin->result("use sid=1 -virtual"), kOk);
  EXPECT_NE(admin->reply("serverlist").find("virtualserver_status=online\\svirtual"), std::string::npos);
  EXPECT_EQ(admin->result("serverdelete sid=1"),
            "error id=1035 msg=server\\sgot\\san\\sinvalid\\sstatus\\sfor\\sthis\\soperation");
  EXPECT_EQ(admin->result("use 0"), kOk);
  EXPECT_TRUE(ServerProcess::waitFor(
      [&] { return admin->reply("serverlist").find("virtualserver_status=offline") != std::string::npos; }));
  // A virtual start whose join fails is taken back: nothing else would stop it.
  EXPECT_EQ(admin->result("use sid=1 -virtual client_nickname=ab"), "error id=1541 msg=invalid\\sparameter\\ssize");
  EXPECT_TRUE(ServerProcess::waitFor(
      [&] { return admin->reply("serverlist").find("virtualserver_status=offline") != std::string::npos; }));
  EXPECT_EQ(admin->reply("whoami").rfind("virtualserver_status=unknown ", 0), 0u);

  // A new server on the next free port, with its first privilege key.
  std::smatch created;
  const std::string createReply = admin->reply("servercreate virtualserver_name=Second");
  ASSERT_TRUE(std::regex_match(createReply, created, std::regex("sid=2 token=\\S{40} virtualserver_port=([0-9]+)")))
      << createReply;
  EXPECT_NE(admin->reply("serverlist")
                .find("virtualserver_id=2 virtualserver_port=" + created[1].str() + " virtualserver_status=online "),
            std::string::npos);
  EXPECT_EQ(admin->result("serverstop sid=2"), kOk);
  EXPECT_NE(admin->reply("serverlist")
                .find("virtualserver_id=2 virtualserver_port=" + created[1].str() + " virtualserver_status=offline "),
            std::string::npos);

  EXPECT_EQ(admin->result("serverstart sid=1"), kOk);
  EXPECT_NE(admin->reply("serverlist").find("virtualserver_status=online "), std::string::npos);
  EXPECT_EQ(admin->result("serverstop sid=1"), kOk);
  // The server's stored files go with it.
  fs::create_directories(dir.path() / "files" / "virtualserver_1" / "channel_1");
  EXPECT_EQ(admin->result("serverdelete sid=1"), kOk);
  EXPECT_FALSE(fs::exists(dir.path() / "files" / "virtualserver_1"));
  EXPECT_TRUE(logShows("deleted VirtualServer(1)"));
  EXPECT_EQ(admin->reply("serverlist -short").find("virtualserver_id=1 "), std::string::npos);
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

// A create that fails on its voice port leaves neither a server nor its
// file folder: its id is never given again, so nothing would take them.
TEST_F(QueryCommandsEndToEnd, ACreateOnAHeldPortLeavesNoServerBehind) {
  start();
  auto admin = adminSession("");
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  HeldPort foreign(SOCK_DGRAM, port);
  ASSERT_TRUE(foreign.bound());
  EXPECT_EQ(admin->result("servercreate virtualserver_name=Held virtualserver_port=" + std::to_string(port)),
            "error id=259 msg=port\\salready\\sin\\suse");
  EXPECT_EQ(query_answer::fieldsOf(admin->reply("serverlist -all"), "virtualserver_id"), std::vector<std::string>{"1"});
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(dir.path() / "files"))
    if (entry.path().filename().string().rfind("virtualserver_", 0) == 0)
      folders.push_back(entry.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{"virtualserver_1"});
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

TEST_F(QueryCommandsEndToEnd, ApiKeysAreMadeAndRefused) {
  start();
  auto admin = adminSession("");
  const std::string added = admin->reply("apikeyadd scope=read");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(added, fields,
                               std::regex("apikey=[A-Za-z0-9_+/=-]{40} id=[0-9]+ sid=0 cldbid=1 scope=read "
                                          "time_left=([0-9]+) created_at=([0-9]+) expires_at=([0-9]+)")))
      << added;
  EXPECT_EQ(std::stoll(fields[3]) - std::stoll(fields[2]), 1209600);
  EXPECT_LE(std::stoll(fields[1]), 1209600);
  EXPECT_EQ(admin->result("apikeydel id=999999"), "error id=5123 msg=invalid\\sapikey\\sid");
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

TEST_F(QueryCommandsEndToEnd, OnlyRegisteredSessionsSeeOthersEnter) {
  start();
  auto watcher = adminSession("");
  auto silent = adminSession("");
  EXPECT_EQ(watcher->result("use sid=1"), kOk);
  EXPECT_EQ(watcher->result("servernotifyregister event=server"), kOk);
  EXPECT_EQ(silent->result("use sid=1"), kOk);
  EXPECT_TRUE(watcher->sees("notifycliententerview"));

  auto newcomer = adminSession("");
  EXPECT_EQ(newcomer->result("use sid=1"), kOk);
  EXPECT_TRUE(watcher->sees("notifycliententerview"));
  EXPECT_EQ(silent->drain().find("notifycliententerview"), std::string::npos);
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

TEST_F(QueryCommandsEndToEnd, HelpBindingsAndTheProcessStop) {
  start({"voice_ip=0.0.0.0,::"});
  auto admin = adminSession("");
  std::string expected;
  {
    const std::string file = readWholeFile(dir.path() / "serverquerydocs" / "help.txt");
    size_t start = 0;
    for (size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
      expected += file.substr(start, end - start) + "\n\r";
    expected += "\n\r";
  }
  // The reply is the file with "\n\r" line ends, then the reply's own line end.
  EXPECT_EQ(admin->command("help"), expected + "\n\r" + kOk + "\n\r");
  EXPECT_EQ(admin->result("help ../x"), "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(admin->reply("bindinglist"), "ip=0.0.0.0|ip=::");
  // raw, HTTP and SSH
  EXPECT_EQ(admin->reply("bindinglist subsystem=query"), "ip=127.0.0.1|ip=127.0.0.1|ip=127.0.0.1");

  EXPECT_EQ(admin->result("serverprocessstop"), kOk);
  const int status = server->waitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
