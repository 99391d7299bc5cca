// version, whoami, help and bindinglist.

#include <filesystem>
#include <fstream>
#include <map>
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

// The words a session is told of, in the command list of the help text and
// as the shipped help files, are exactly the words of the command table that
// it can use: those the dispatcher answers a session on a server with
// neither "command not found" nor "invalid client type" (the guest holds no
// right here, so a usable word only answers with a refusal). Every help
// line fits the reader's buffer.
TEST_F(InformationCommands, HelpNamesTheWordsASessionCanUse) {
  const char* root = std::getenv("KL3_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::filesystem::path docs = std::filesystem::path(root) / "serverquerydocs";
  auto server = onlineServer(1);
  // A word that reads its parameters before it looks at the invoker is sent
  // with them.
  const std::map<std::string, std::string> withParameters{{"plugincmd", "plugincmd name=p data=d targetmode=1"}};
  std::set<std::string> usable;
  for (const std::string& word : parser->commandWords()) {
    // Each word on the server, as one that logged out or quit is no longer.
    if (session.getServerID(42) != 1) say("use 1");
    ASSERT_EQ(session.getServerID(42), 1u) << last();
    const auto line = withParameters.find(word);
    say(line != withParameters.end() ? line->second : word);
    const std::string result = last();
    if (result.rfind("error id=256 ", 0) != 0 && result.rfind("error id=516 ", 0) != 0) usable.insert(word);
  }
  EXPECT_TRUE(usable.contains("help") && usable.contains("clientlist") && !usable.contains("clientmute"));
  // The words of one set that the other lacks, for the failure message.
  const auto beyond = [](const std::set<std::string>& set, const std::set<std::string>& other) {
    std::string words;
    for (const std::string& word : set)
      if (!other.contains(word)) words += " " + word;
    return words;
  };

  std::set<std::string> listed;
  {
    std::ifstream help(docs / "help.txt", std::ios::binary);
    bool inList = false;
    for (std::string line; std::getline(help, line);) {
      if (line == "Commands:") {
        inList = true;
      } else if (inList && line.rfind("   ", 0) == 0) {
        EXPECT_TRUE(listed.insert(line.substr(3)).second) << line;
      }
    }
  }
  EXPECT_EQ(listed, usable) << "listed only:" << beyond(listed, usable) << "; usable only:" << beyond(usable, listed);

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(docs)) {
    const std::string word = entry.path().stem().string();
    EXPECT_EQ(entry.path().extension(), ".txt") << word;
    files.insert(word);
    std::ifstream file(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) EXPECT_LT(line.size(), 1024u) << word;
  }
  EXPECT_EQ(files, usable) << "files only:" << beyond(files, usable) << "; usable only:" << beyond(usable, files);
}

}  // namespace
