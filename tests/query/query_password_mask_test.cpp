/*
 * Checks two functions that work on a raw command line: one gives the text to log, with secrets
 * replaced and the length bounded, the other tells whether the line ends the session. Both tests
 * run a table and print the input line when a case fails.
 */
#include <gtest/gtest.h>

#include "query/query_client.h"

namespace {

TEST(MaskQueryPasswords, SecretsAreMaskedAndLinesCut) {
  struct Case {
    std::string line;
    std::string logged;
  };
  // Which keys are secret depends on the command: the snapshot commands mask password= but leave
  // channel_password= alone. A deploy with a password also loses everything from the pipe on,
  // while one without keeps its data. Masking goes on after a pipe, as the clientmove case shows.
  const std::vector<Case> cases = {
      {"foo", "foo"},
      {"clientlist -uid", "clientlist -uid"},
      {"serverlist -all|x", "serverlist -all|x"},  // nothing secret: unchanged
      {"clientupdate client_login_password=abc", "clientupdate client_login_password=***"},
      {"serveredit virtualserver_password=a\\sb virtualserver_name=My\\sServer",
       "serveredit virtualserver_password=*** virtualserver_name=My\\sServer"},
      {"channelcreate channel_name=x cpw=1 channel_password=2",
       "channelcreate channel_name=x cpw=*** channel_password=***"},
      {"clientmove clid=1 cid=2 cpw=x|clid=3 cpw=y", "clientmove clid=1 cid=2 cpw=***|clid=3 cpw=***"},
      {"privilegekeyuse token=ABCDEF", "privilegekeyuse token=***"},
      {"servertemppasswordadd pw=p duration=5 tcpw=q", "servertemppasswordadd pw=*** duration=5 tcpw=***"},
      {"serverpassword password= name", "serverpassword password= name"},  // empty value stays
      {"serversnapshotdeploy password=s3 -keepfiles|data=abc", "serversnapshotdeploy password=*** -keepfiles"},
      {"serversnapshotcreate password=s3", "serversnapshotcreate password=***"},
      {"serversnapshotdeploy -keepfiles|data=abc", "serversnapshotdeploy -keepfiles|data=abc"},
      {"serversnapshotcreate channel_password=x", "serversnapshotcreate channel_password=x"},
      {"  |  ", "  |  "},
  };
  for (const Case& c : cases) EXPECT_EQ(maskQueryPasswords(c.line), c.logged) << c.line;

  // 4 + 296 makes 300 characters, of which the first 200 remain.
  const std::string longLine = "foo " + std::string(296, 'x');
  EXPECT_EQ(maskQueryPasswords(longLine), longLine.substr(0, 200));
  // A password cut by the limit is still masked.
  const std::string cutSecret = "clientupdate " + std::string(160, 'y') + "=1 client_login_password=secretvalue";
  // The secret starts after 198 characters, so only two of its letters lie within the 200. The
  // result has 201 characters: the mask is written whole and not cut again.
  EXPECT_EQ(maskQueryPasswords(cutSecret), "clientupdate " + std::string(160, 'y') + "=1 client_login_password=***");
}

TEST(QuitCommand, FirstWordDecides) {
  struct Case {
    const char* line;
    bool quit;
  };
  // Leading blanks and line ends are skipped, then the whole first word must be "quit" in lower
  // case; what follows it does not matter.
  const Case cases[] = {{"quit", true},   {"  \r\nquit", true}, {"quit now", true},
                        {"quitx", false}, {"QUIT", false},      {"x quit", false}};
  for (const Case& c : cases) EXPECT_EQ(Query_Client::isQuitCommand(c.line), c.quit) << c.line;
}

}  // namespace
