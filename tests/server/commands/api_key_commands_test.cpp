// apikeyadd, apikeylist and apikeydel on the real key store.

#include <regex>

#include "common/ids/error_codes.h"
#include "server/commands/query_commands_fixture.h"
#include "server/apikeys/query_api_key_manager.h"

namespace {

// The key store and the command services both read this instant, so times in replies can be
// compared exactly.
constexpr int64_t kT = 1'700'000'000;  // seconds

// Each test starts as serveradmin, client 1, who may add keys but not manage those of others.
// Tests first check what is refused in that state, then grant b_virtualserver_apikey_manage and
// try again.
class ApiKeyCommands : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    keys = std::make_unique<Query_Api_Key_Manager>(io, [] { return kT * kApiKeyTicksPerSecond; });
    services.apiKeys = keys.get();
    services.nowTicks = [] { return kT * kApiKeyTicksPerSecond; };
    registerQueryCommands(*parser, services);
    grant("b_serverquery_login");
    grant("b_virtualserver_select");
    grantClient(1, "b_virtualserver_apikey_add");
    say("login serveradmin secret");
  }
  void TearDown() override {
    // The key store was built on the base fixture's io, so it goes before the base class takes its
    // own parts down.
    keys.reset();
    QueryCommandsTest::TearDown();
  }
  std::unique_ptr<Query_Api_Key_Manager> keys;
};

TEST_F(ApiKeyCommands, AddAnswersTheKeyOnce) {
  say("apikeyadd scope=read");
  EXPECT_EQ(last(), "error id=0 msg=ok");
  std::smatch m;
  // Needs a name of its own, because std::smatch keeps iterators into the string and m[1] is read
  // after the match.
  const std::string text = reply();
  // Without a lifetime the key lasts 14 days: 14 * 86400 = 1209600 seconds, and 1700000000 +
  // 1209600 = 1701209600. No server is selected, hence sid=0.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("apikey=([A-Za-z0-9_-]{40}) id=([0-9]+) sid=0 cldbid=1 "
                                          "scope=read time_left=1209600 created_at=1700000000 "
                                          "expires_at=1701209600")))
      << text;
  EXPECT_TRUE(keys->verify(m[1].str()).has_value());
  // The key text is shown in the reply alone and must not turn up in a log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(m[1].str()), std::string::npos) << line.text;

  // A lifetime of 0 means no expiry, stored as an expiry equal to the creation time.
  say("apikeyadd scope=manage lifetime=0");
  EXPECT_NE(reply().find("scope=manage time_left=unlimited created_at=1700000000 expires_at=1700000000"),
            std::string::npos);
  // Scope names are case-sensitive, and a lifetime can be a valid 32-bit number and still be too
  // long. cldbid=1 is the caller's own id, yet naming an owner at all takes the manage permission.
  const std::pair<const char*, const char*> refused[] = {
      {"apikeyadd", "error id=1539 msg=parameter\\snot\\sfound"},
      {"apikeyadd scope=Read", "error id=1538 msg=invalid\\sparameter"},
      {"apikeyadd scope=read lifetime=-1", "error id=1538 msg=invalid\\sparameter"},
      {"apikeyadd scope=read lifetime=x", "error id=1540 msg=convert\\serror"},
      {"apikeyadd scope=read lifetime=2147483647", "error id=1538 msg=invalid\\sparameter"},
      {"apikeyadd scope=read cldbid=1", "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=43"},
  };
  expectResults(refused);
  grantClient(1, "b_virtualserver_apikey_manage");
  say("apikeyadd scope=read cldbid=999");
  EXPECT_EQ(last(), "error id=512 msg=invalid\\sclientID");
}

TEST_F(ApiKeyCommands, ListFiltersByOwnerServerAndWindow) {
  for (int i = 0; i < 3; ++i) say("apikeyadd scope=write");
  // Its times are 1 tick, not 1 second, so they print as 0 in whole seconds; being equal, they
  // also make the key unlimited.
  Query_Api_Key foreign;
  foreign.serverId = 7;
  foreign.ownerClientDbId = 5;
  foreign.scope = 1;
  foreign.created = foreign.expires = 1;
  ASSERT_EQ(keys->add(foreign), ERROR_ok);

  // count gives all three matches although the window shows one. The foreign key is left out, as
  // the list covers the caller's own keys by default.
  say("apikeylist -count start=1 duration=1");
  EXPECT_TRUE(std::regex_match(reply(), std::regex("count=3 id=[0-9]+ sid=0 cldbid=1 scope=write time_left=1209600 "
                                                   "created_at=1700000000 expires_at=1701209600")))
      << reply();
  // A start past the last match is answered with an error rather than an empty list, even with
  // -count.
  say("apikeylist start=5 -count");
  EXPECT_EQ(last(), "error id=1281 msg=database\\sempty\\sresult\\sset");
  say("apikeylist cldbid=*");
  EXPECT_EQ(last(), "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=43");
  // Unlike apikeyadd, the list accepts the caller's own id without the manage permission.
  say("apikeylist cldbid=1 duration=1000");
  EXPECT_EQ(last(), "error id=0 msg=ok");

  grantClient(1, "b_virtualserver_apikey_manage");
  say("apikeylist cldbid=* duration=1000");
  const std::string all = reply();
  // Three separators mean four entries: the caller's three keys and the foreign one, as no server
  // is selected to narrow the list.
  EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 3) << all;

  // A session on server 7 lists only that server's keys.
  onlineServer(7);
  say("use 7");
  say("apikeylist cldbid=*");
  EXPECT_EQ(reply(), "id=" + std::to_string(foreign.id) +
                         " sid=7 cldbid=5 scope=read time_left=unlimited "
                         "created_at=0 expires_at=0");
}

TEST_F(ApiKeyCommands, DeleteChecksOwnerAndWhereTheKeyBelongs) {
  say("apikeyadd scope=read");
  Query_Api_Key other;
  other.ownerClientDbId = 5;
  other.scope = 1;
  other.created = other.expires = 1;
  ASSERT_EQ(keys->add(other), ERROR_ok);
  // The copy is taken after add and so carries the id of `other` until its own add replaces it.
  Query_Api_Key elsewhere = other;
  elsewhere.serverId = 7;
  ASSERT_EQ(keys->add(elsewhere), ERROR_ok);

  const std::string otherLine = "apikeydel id=" + std::to_string(other.id);
  const std::string elsewhereLine = "apikeydel id=" + std::to_string(elsewhere.id);
  const std::pair<std::string, std::string> refused[] = {
      {"apikeydel", "error id=1539 msg=parameter\\snot\\sfound"},
      {"apikeydel id=x", "error id=1540 msg=convert\\serror"},
      {"apikeydel id=999999", "error id=5123 msg=invalid\\sapikey\\sid"},
      {otherLine, "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=43"},
      // Found (the lookup covers every server), and refused where it belongs.
      {elsewhereLine, "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=43"},
  };
  expectResults(refused);
  // A refused delete must leave the key in place, not just report the error.
  EXPECT_TRUE(keys->find(other.id).has_value());
  EXPECT_TRUE(keys->find(elsewhere.id).has_value());

  say("apikeylist");
  // The reply starts with "id=", three characters, and the id runs to the first blank: in "id=12
  // sid=0" the blank is at 5, so 5 - 3 = 2 characters are taken.
  const std::string own = reply().substr(3, reply().find(' ') - 3);
  say("apikeydel id=" + own);
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_FALSE(keys->find(std::stoull(own)).has_value());

  grantClient(1, "b_virtualserver_apikey_manage");
  onlineServer(7);
  say(otherLine);
  EXPECT_EQ(last(), "error id=0 msg=ok");
  // No "use 7" is needed first: with the permission granted, a session without a selected server
  // can delete a key of server 7.
  say(elsewhereLine);
  EXPECT_EQ(last(), "error id=0 msg=ok");
  EXPECT_FALSE(keys->find(elsewhere.id).has_value());
}

}  // namespace
