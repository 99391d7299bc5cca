// The bans a virtual server loads while it is set up, and the checks a ban
// passes before it is used.

#include <gtest/gtest.h>

#include <string>

#include "server/records/ban_manager.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Ban fields with one text set.
BanFields with(std::string BanFields::*field, std::string value) {
  BanFields fields;
  // The pointer to member lets one helper set whichever text field a case needs; the rest keep
  // their defaults.
  fields.*field = std::move(value);
  return fields;
}

// An address, name, unique id or identity id makes a ban valid on its own, a hardware hash does
// not. Size and form are checked with separate errors: a rule may have 255 bytes but not 256, and
// one that does not compile or is not UTF-8 gives a convert error.
TEST(BanItemChecks, ABanNeedsACriterionWithinItsLimitsAndValidRules) {
  const std::string longRule(256, 'a');
  const struct {
    const char* what;
    BanFields fields;
    uint32_t error;
  } cases[] = {
      {"address rule", with(&BanFields::address, "127\\.0\\.0\\.[0-9]+"), ERROR_ok},
      {"name rule of 255 bytes", with(&BanFields::name, std::string(255, 'n')), ERROR_ok},
      {"unique id", with(&BanFields::uniqueId, "abc="), ERROR_ok},
      {"clients without a myKorvalink id", with(&BanFields::myKorvalinkId, "empty"), ERROR_ok},
      {"hardware hash alone", with(&BanFields::hardwareHash, "hash"), ERROR_missing_required_parameter},
      {"nothing", BanFields{}, ERROR_missing_required_parameter},
      {"address rule of 256 bytes", with(&BanFields::address, longRule), ERROR_invalid_parameter_size},
      {"unique id of 47 bytes", with(&BanFields::uniqueId, std::string(47, 'u')), ERROR_invalid_parameter_size},
      {"myKorvalink id of 45 bytes", with(&BanFields::myKorvalinkId, std::string(45, 'm')), ERROR_invalid_parameter_size},
      {"unbalanced name rule", with(&BanFields::name, "bad(rule"), ERROR_convert_error},
      {"address rule not UTF-8", with(&BanFields::address, "\xff\xfe"), ERROR_convert_error},
  };
  for (const auto& c : cases) {
    // The start value differs from ERROR_ok, so a valid ban passes only if the constructor writes
    // the result itself.
    uint32_t error = 12345;
    BanItem ban(c.fields, 0, 1, error);
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// One client as a ban sees it.
struct Seen {
  std::string address = "10.0.0.1";
  std::string nickname = "alice";
  std::string uniqueId = "uid-a=";
  std::string hardwareHash = "hash-a=";
  std::string myKorvalinkId;
};

// An equal hardware hash decides alone: the ban on hash-x= hits the client although address, name
// and unique id all differ. Otherwise each criterion the ban carries has to hold, so a matching
// unique id does not help when the address rule fails.
TEST(BanItemMatching, ABanMatchesOnItsHashOrWhenEveryCriterionItCarriesHolds) {
  auto fields = [](std::string address, std::string name, std::string uid, std::string hash, std::string mykl) {
    BanFields f;
    f.address = std::move(address);
    f.name = std::move(name);
    f.uniqueId = std::move(uid);
    f.hardwareHash = std::move(hash);
    f.myKorvalinkId = std::move(mykl);
    return f;
  };
  Seen other;
  other.address = "10.9.9.9";
  other.nickname = "mallory";
  other.uniqueId = "uid-x=";
  other.hardwareHash = "hash-x=";
  Seen withIdentity;
  withIdentity.myKorvalinkId = "Aa1";
  Seen lowerCase;
  lowerCase.nickname = "Alice";
  Seen dotless;
  dotless.address = "10a0b0c1";
  Seen longer;
  // This address begins with the rule's text and has one more digit, so a search for a partial
  // match would wrongly accept it.
  longer.address = "10.0.0.10";
  Seen wide;
  wide.nickname = "\xc3\xa4lice";  // one UTF-16 unit for the first letter
  Seen brokenName;
  // This byte cannot start a UTF-8 sequence. Even the rule .* does not match such a name, because
  // there is no converted text to compare.
  brokenName.nickname = "\xff";
  const struct {
    const char* what;
    BanFields ban;
    Seen client;
    bool matches;
  } cases[] = {
      {"unique id alone, any address or name", fields("", "", "uid-a=", "", ""), Seen{}, true},
      {"unique id of someone else", fields("", "", "uid-a=", "", ""), other, false},
      {"unique id and address rule need both", fields("10\\.9\\..*", "", "uid-a=", "", ""), Seen{}, false},
      {"equal hardware hash wins over every other field", fields("1\\.2\\.3\\.4", "bob", "uid-b=", "hash-x=", ""),
       other, true},
      {"\"empty\" refuses clients without an identity", fields("", "", "", "", "empty"), Seen{}, true},
      {"\"empty\" spares clients with one", fields("", "", "", "", "empty"), withIdentity, false},
      {"identity id equal", fields("", "", "", "", "Aa1"), withIdentity, true},
      {"dot matches any character", fields("10.0.0.1", "", "", "", ""), dotless, true},
      {"the rule covers the whole address", fields("10.0.0.1", "", "", "", ""), longer, false},
      {"names are case-sensitive", fields("", "alice", "", "", ""), lowerCase, false},
      {"name rule on the whole name", fields("", "ali", "", "", ""), Seen{}, false},
      {"name rule", fields("", "ali.*", "", "", ""), Seen{}, true},
      {"a wide letter is one unit", fields("", ".lice", "", "", ""), wide, true},
      {"a name that is not UTF-8 never matches", fields("", ".*", "", "", ""), brokenName, false},
  };
  for (const auto& c : cases) {
    uint32_t error = 1;
    BanItem ban(c.ban, 0, 1, error);
    ASSERT_EQ(error, ERROR_ok) << c.what;
    EXPECT_EQ(ban.matches(c.client.address, c.client.nickname, c.client.uniqueId, c.client.hardwareHash,
                          c.client.myKorvalinkId),
              c.matches)
        << c.what;
    // matches() is more than a query: a hit raises the counter by one and a miss leaves it alone.
    // It has to run before this check, and a second call would change the expected number.
    EXPECT_EQ(ban.enforcements(), c.matches ? 1u : 0u) << c.what;
  }
}

// The time left is created plus duration minus now. Created one second ago for 300 seconds leaves
// 299, shown as 00:04:59; a ban that ran out 300 seconds ago shows zero instead of going negative.
// 400 days come out as 1a 35d, so a year counts as 365 days, and 3661 seconds as 01:01:01.
TEST(BanItemMatching, TheRefusalTextNamesKindReasonAndTimeLeft) {
  const uint64_t now = 1700000000;
  // A duration of 0 makes the ban permanent. The unique id is there only because a ban without a
  // criterion would be refused.
  auto ban = [](uint64_t created, uint64_t duration, std::string reason) {
    BanFields f;
    f.uniqueId = "uid=";
    f.created = created;
    f.duration = duration;
    f.reason = std::move(reason);
    return f;
  };
  const struct {
    BanFields fields;
    bool nameBan;
    const char* text;
  } cases[] = {
      {ban(now - 1, 300, "spam"), false, "You are banned temporarily. Reason: \"spam\"\nTry again in 00:04:59"},
      {ban(now, 0, ""), false, "You are banned permanently."},
      {ban(now, 0, "rude"), true, "This name is banned permanently. Reason: \"rude\""},
      {ban(now - 600, 300, ""), false, "You are banned temporarily.\nTry again in 00:00:00"},
      {ban(now, 400 * 86400 + 3661, ""), true, "This name is banned temporarily.\nTry again in 1a 35d 01:01:01"},
  };
  for (const auto& c : cases) {
    uint32_t error = 1;
    const BanItem item(c.fields, 0, 1, error);
    ASSERT_EQ(error, ERROR_ok);
    // The current time is passed in, so the expected texts do not depend on the clock.
    EXPECT_EQ(item.banMessage(c.nameBan, now), c.text);
  }
}

// Overrides no startChannels(), so SetUp stores the server's row but starts nothing. Each test can
// therefore prepare the ban table first and then make its own server or manager.
class ServerBans : public VirtualServerDatabase {};

TEST_P(ServerBans, InitLoadsTheServersBansAndLeavesOutInvalidOnes) {
  const std::string server = std::to_string(serverId);
  // Only rows 10 and 12 should survive: 11 has a name rule that does not compile and 13 belongs to
  // another server id. The doubled backslashes are for C++; the table receives single ones.
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_timestamp, ban_length,"
                 " ban_invoker_client_id, ban_invoker_name, ban_reason) VALUES"
                 " (10, " + server + ", '10\\.0\\..*', '', '', 1700000000, 600, 2, 'admin', 'spam'),"
                 " (11, " + server + ", '', 'bad(rule', '', 0, 0, 0, '', ''),"
                 " (12, " + server + ", '', '', 'uid=', 0, 0, 0, '', ''),"
                 " (13, " + std::to_string(serverId + 1) + ", '', '', 'elsewhere', 0, 0, 0, '', '');"),
            ERROR_ok);
  auto vserver = makeServer();
  // One invalid row does not make init fail; the ban is left out and an error with its id is
  // logged.
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  // The lock is held for all the checks below, which read the server's ban list through plain
  // pointers.
  VirtualServerBase::ServerLock lock(*vserver);
  ASSERT_NE(vserver->bans(), nullptr);
  EXPECT_EQ(vserver->bans()->size(), 2u);
  const BanItem* ban = vserver->bans()->findById(10);
  ASSERT_NE(ban, nullptr);
  EXPECT_EQ(ban->fields().address, "10\\.0\\..*");
  EXPECT_EQ(ban->fields().created, 1700000000u);
  EXPECT_EQ(ban->fields().duration, 600u);
  EXPECT_EQ(ban->fields().invokerDatabaseId, 2u);
  EXPECT_EQ(ban->fields().reason, "spam");
  EXPECT_EQ(ban->enforcements(), 0u);
  EXPECT_EQ(vserver->bans()->findById(11), nullptr);
  EXPECT_NE(vserver->bans()->findById(12), nullptr);
  EXPECT_EQ(log.count("invalid ban item with id: 11", LOG_ERROR), 1u);
}

TEST_P(ServerBans, AnUnreadableBanTableIsLoggedAndTheServerStillStarts) {
  // Dropped before init, because that is when the bans are read.
  ASSERT_EQ(exec("DROP TABLE bans;"), ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  VirtualServerBase::ServerLock lock(*vserver);
  // After the failed read there is still a ban manager, only an empty one, so users of bans() need
  // no special case for it.
  EXPECT_EQ(vserver->bans()->size(), 0u);
}

TEST_P(ServerBans, TheFirstMatchingBanInIdOrderIsFoundAndOnlyItCounts) {
  const std::string server = std::to_string(serverId);
  // Inserted out of order; 20 and 30 both match the client, 25 does not.
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid) VALUES"
                 " (30, " + server + ", '', '', 'uid-a='),"
                 " (25, " + server + ", '', 'bob', ''),"
                 " (20, " + server + ", '10\\..*', '', '');"),
            ERROR_ok);
  BanManager bans(serverId);
  ASSERT_EQ(bans.loadFromDatabase(), ERROR_ok);
  // Rows 20 and 30 both fit; the lower id wins even though 30 was inserted first. The search ends
  // there, so only ban 20 counts an enforcement.
  EXPECT_EQ(bans.findMatchingBan("10.0.0.1", "alice", "uid-a=", "hash=", ""), 20u);
  EXPECT_EQ(bans.findById(20)->enforcements(), 1u);
  EXPECT_EQ(bans.findById(30)->enforcements(), 0u);
  // This address misses the rule of ban 20 and the name is not bob, so the search gets as far as
  // 30 and its unique id.
  EXPECT_EQ(bans.findMatchingBan("192.168.0.1", "alice", "uid-a=", "hash=", ""), 30u);
  // 0 stands for no matching ban.
  EXPECT_EQ(bans.findMatchingBan("192.168.0.1", "carol", "uid-c=", "hash=", ""), 0u);
  // A new manager knows no bans until loadFromDatabase() has run, even though the rows are in the
  // table.
  EXPECT_EQ(BanManager(serverId).findMatchingBan("10.0.0.1", "alice", "uid-a=", "hash=", ""), 0u);
}

// Runs the suite on the first schema backend alone; the index and the prefix have to be changed
// together.
INSTANTIATE_TEST_SUITE_P(Sqlite, ServerBans, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
