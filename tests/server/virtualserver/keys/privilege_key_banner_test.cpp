// The ServerAdmin key of a new server: the banner on standard output carries
// the key, the server's log only says that one was made.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>

#include "server/db_test_support.h"
#include "server/virtualserver/keys/privilege_keys.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The banner goes to a stream passed in by the caller, which lets the test compare it byte for
// byte.
TEST(ServerAdminKeyBanner, KeyOnStandardOutputOnlyNoteInTheLog) {
  const std::string key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+abc";
  boost::asio::io_context io;
  VirtualServer server(1, io);
  // Capture starts after the server is made, so the three lines counted below come from making the
  // key.
  dbtest::LogCapture log;
  std::ostringstream out;
  createServerAdminPrivilegeKey(server, key, out);

  // The banner's rule is 66 dashes wide; the log's, checked at the end, is 56.
  const std::string rule(66, '-');
  EXPECT_EQ(out.str(), "\n" + rule + "\n" + "                      I M P O R T A N T                           \n" +
                           rule + "\n" +
                           "      ServerAdmin privilege key created, please use it to gain \n"
                           "      serveradmin rights for your virtualserver. please\n"
                           "      also check the doc/privilegekey_guide.txt for details.\n"
                           "\n"
                           "       token=" +
                           key + "\n" + rule + "\n\n");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "ServerAdmin privilege key created, its token is shown on standard output only");
  // Each captured line is searched for the key and for its token= label, so a key slipping into
  // the rule or the note would fail as well.
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, LOG_WARNING);
    EXPECT_EQ(line.channel, "VirtualServer");
    EXPECT_EQ(line.text.find(key), std::string::npos);
    EXPECT_EQ(line.text.find("token="), std::string::npos);
  }
  EXPECT_EQ(lines[0].text, std::string(56, '-'));
}

}  // namespace
