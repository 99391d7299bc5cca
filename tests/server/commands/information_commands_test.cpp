// version, whoami, help and bindinglist.

#include <fstream>
#include <set>
#include <regex>
#include <sstream>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "server/commands/help_file.h"
#include "server/commands/query_commands_fixture.h"

namespace {

class InformationCommands : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    grant("b_serverinstance_help_view");
    grant("b_serverinstance_binding_list");
    grant("b_virtualserver_select");
    auto& start = MultiPurposeSingleton::instance().startParameters();
    oldDocs = start.getVariableAsString(start_param::serverquerydocs_path);
    start.setTextVariable(start_param::serverquerydocs_path, (dir.path() / "docs").string() + "/");
    std::filesystem::create_directory(dir.path() / "docs");
  }
  void TearDown() override {
    MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::serverquerydocs_path, oldDocs);
    QueryCommandsTest::TearDown();
  }
  std::string oldDocs;
};

TEST_F(InformationCommands, VersionNeedsNoLogin) {
  say("version");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_TRUE(std::regex_match(reply(), std::regex("version=3\\.0\\.0 build=[0-9]+ platform=Linux"))) << reply();
}

TEST_F(InformationCommands, WhoamiOfAClientThatIsGone) {
  auto server = onlineServer(1);
  say("use 1");
  {
    VirtualServerBase::ServerLock lock(*server);
    server->removeClient(session.getClientID(42));
  }
  session.clear();
  say("whoami");
  EXPECT_EQ(session.textsOf(42), (std::vector<std::string>{"error id=512 msg=invalid\\sclientID"}));
}

TEST_F(InformationCommands, HelpFilesAndTopics) {
  dbtest::writeFile(dir.path() / "docs" / "help.txt", "x\ny\n");
  dbtest::writeFile(dir.path() / "docs" / "use.txt", "a\nb");
  dbtest::writeFile(dir.path() / "x.txt", "outside");
  say("help");
  EXPECT_EQ(reply(), "x\n\ry\n\r\n\r");
  say("help use");
  EXPECT_EQ(reply(), "a\n\rb\n\r");
  const char* refused[] = {"help ../x", "help ..\\x", "help nosuch", "help a/b"};
  for (const char* line : refused) {
    say(line);
    EXPECT_EQ(last(), "error id=1538 msg=invalid\\sparameter") << line;
  }
}

TEST(HelpText, LongLinesStayWhole) {
  dbtest::TempDir dir;
  const std::string longLine(3000, 'z');
  dbtest::writeFile(dir.path() / "t.txt", longLine + "\n");
  std::string text;
  ASSERT_EQ(readHelpText(dir.str() + "/", "t", text), ERROR_ok);
  EXPECT_EQ(text, longLine + "\n\r\n\r");
  EXPECT_FALSE(isValidHelpTopic(std::string("a\0b", 3)));
  EXPECT_FALSE(isValidHelpTopic(""));
}

TEST_F(InformationCommands, BindingListBySubsystem) {
  services.voiceBindings = [] { return std::vector<std::string>{"0.0.0.0", "::"}; };
  services.queryBindings = [] { return std::vector<std::string>{"127.0.0.1"}; };
  registerQueryCommands(*parser, services);
  const std::pair<const char*, const char*> cases[] = {
      {"bindinglist", "ip=0.0.0.0|ip=::"},
      {"bindinglist subsystem=voice", "ip=0.0.0.0|ip=::"},
      {"bindinglist subsystem=query", "ip=127.0.0.1"},
  };
  for (const auto& [line, expected] : cases) {
    say(line);
    EXPECT_EQ(reply(), expected) << line;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"bindinglist subsystem=filetransfer", "error id=1281 msg=database\\sempty\\sresult\\sset"},
      {"bindinglist subsystem=Voice", "error id=1538 msg=invalid\\sparameter"},
      {"bindinglist subsystem", "error id=1538 msg=invalid\\sparameter"},
  };
  expectResults(refused);
}

TEST_F(InformationCommands, InstanceRightsAreAskedAtInstanceLevel) {
  // A server's own groups never grant an instance right.
  grant("b_serverquery_login");
  auto server = onlineServer(1);
  say("login serveradmin secret");
  say("use 1");
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(
                  1, PermissionItem{static_cast<int32_t>(getPermissionIdByName("b_serverinstance_stop")), 1}),
              ERROR_ok);
  }
  say("serverprocessstop");
  EXPECT_EQ(last().rfind("error id=2568", 0), 0u) << last();
}

}  // namespace

namespace {

// The shipped help texts: one file per word a query session can use (help
// among them), every line short enough for the reader's buffer.
TEST_F(InformationCommands, EveryQueryWordHasItsShippedHelpFile) {
  const char* root = std::getenv("KL3_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // Words only voice clients send, and the lines the server makes itself.
  const std::set<std::string> voiceOnly = {"channelsubscribe",
                                           "channelsubscribeall",
                                           "channelunsubscribe",
                                           "channelunsubscribeall",
                                           "clientchatclosed",
                                           "clientchatcomposing",
                                           "clientdisconnect",
                                           "clientgetvariables",
                                           "connectioninfoautoupdate",
                                           "dummy_connectfailed",
                                           "dummy_connectionlost",
                                           "dummy_newip",
                                           "getconnectioninfo",
                                           "newintegrationrequestdata",
                                           "plugincmd",
                                           "servergetvariables",
                                           "setconnectioninfo",
                                           "setwhisperlist",
                                           "updatemykldata",
                                           "updatemyklid",
                                           "verifychannelpassword",
                                           "verifyserverpassword"};
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "serverquerydocs")) {
    const std::string word = entry.path().stem().string();
    EXPECT_EQ(entry.path().extension(), ".txt") << word;
    EXPECT_TRUE(parser->hasCommand(word)) << word;
    EXPECT_EQ(voiceOnly.count(word), 0u) << word;
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) EXPECT_LT(line.size(), 1024u) << word;
  }
  // Every file names a distinct query word, so equal counts mean none lacks one.
  for (const std::string& word : voiceOnly) EXPECT_TRUE(parser->hasCommand(word)) << word;
  EXPECT_EQ(files, parser->commandCount() - voiceOnly.size());
}

}  // namespace
