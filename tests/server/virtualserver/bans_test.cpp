// The bans a virtual server loads while it is set up, the checks a ban
// passes before it is used, and the step that deletes bans whose time ran
// out.

#include <gtest/gtest.h>

#include <string>

#include "common/variables/virtual_server_properties.h"
#include "server/database/wrapper_support.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/housekeeping/server_housekeeping.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Ban fields with one text set.
BanFields with(std::string BanFields::*field, std::string value) {
  BanFields fields;
  // The pointer to member picks the text to fill, so one helper serves the different criteria; the
  // remaining fields keep their defaults.
  fields.*field = std::move(value);
  return fields;
}

TEST(BanItemChecks, ABanNeedsACriterionWithinItsLimitsAndValidRules) {
  // One byte past the longest rule allowed, as the name rule of 255 bytes in the table is
  // accepted.
  const std::string longRule(256, 'a');
  // A hardware hash doesn't count as a criterion here, even though a ban that carries one can
  // match on it. A rule that isn't a valid expression and one that isn't UTF-8 give the same
  // error.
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
      {"myKorvalink id of 45 bytes", with(&BanFields::myKorvalinkId, std::string(45, 'm')),
       ERROR_invalid_parameter_size},
      {"unbalanced name rule", with(&BanFields::name, "bad(rule"), ERROR_convert_error},
      {"address rule not UTF-8", with(&BanFields::address, "\xff\xfe"), ERROR_convert_error},
  };
  for (const auto& c : cases) {
    // The constructor reports through this variable. The odd starting value shows that it is
    // written on success too, not just on failure.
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
  // Left unset, so the plain client has no identity id; the cases for the "empty" rule depend on
  // that.
  std::string myKorvalinkId;
};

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
  longer.address = "10.0.0.10";
  Seen wide;
  // The letter takes two bytes in UTF-8. The rule .lice has one dot for it, so it matches only if
  // names are converted to UTF-16 before the comparison.
  wide.nickname = "\xc3\xa4lice";  // one UTF-16 unit for the first letter
  Seen brokenName;
  brokenName.nickname = "\xff";
  // The hash case shows the order of the checks: its address, name and unique id all differ from
  // the client's, and the equal hash alone decides. Without an equal hash, each criterion the ban
  // carries must hold, so a right unique id with a wrong address is no match.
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
    // matches() is more than a question: a hit raises the ban's enforcement count, so it is called
    // once per case.
    EXPECT_EQ(ban.enforcements(), c.matches ? 1u : 0u) << c.what;
  }
}

TEST(BanItemMatching, ARuleThatRunsAwayIsLoggedAndMatchesNothing) {
  dbtest::LogCapture log;
  uint32_t error = 1;
  BanItem byAddress(with(&BanFields::address, "(a|aa)*b"), 0, 1, error);
  ASSERT_EQ(error, ERROR_ok);
  BanItem byName(with(&BanFields::name, "(a|aa)*b"), 0, 1, error);
  ASSERT_EQ(error, ERROR_ok);
  // With no b at the end the expression can't match, but a backtracking engine tries each way to
  // split the letters into ones and twos. Four letters have 5 ways, and the number grows like the
  // Fibonacci series, so 64 are far too many to try. The error the engine raises must end as a
  // logged line and no match.
  const std::string many(64, 'a');
  EXPECT_FALSE(byAddress.matches(many, "", "", "", ""));
  EXPECT_FALSE(byName.matchesName(many));
  EXPECT_EQ(byName.enforcements(), 0u);
  size_t ip = 0, name = 0;
  for (const auto& line : log.lines()) {
    // The comparison yields 0 or 1, so each sum counts the error lines that start with its own
    // prefix.
    ip += line.text.rfind("Regexp error for IP expression ", 0) == 0 && line.level == LOG_ERROR;
    name += line.text.rfind("Regexp error for Name expression ", 0) == 0 && line.level == LOG_ERROR;
  }
  EXPECT_EQ(ip, 1u);
  EXPECT_EQ(name, 1u);
}

TEST(BanItemMatching, TheRefusalTextNamesKindReasonAndTimeLeft) {
  const uint64_t now = 1700000000;
  auto ban = [](uint64_t created, uint64_t duration, std::string reason) {
    BanFields f;
    f.uniqueId = "uid=";
    f.created = created;
    f.duration = duration;
    f.reason = std::move(reason);
    return f;
  };
  // Time left is created plus duration minus now: the first case has 300 - 1 = 299 s, shown as
  // 00:04:59. A duration of 0 means permanent, and an end in the past shows zero. 400 days are one
  // year of 365 days and 35 days, and 3661 s are 01:01:01. In the last case the plain sum would
  // wrap round to now - 2, which would look expired.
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
      // An end beyond the counter's range is far away, not already past.
      {ban(now - 1, UINT64_MAX, ""), false, "You are banned temporarily.\nTry again in overflow"},
  };
  for (const auto& c : cases) {
    uint32_t error = 1;
    const BanItem item(c.fields, 0, 1, error);
    ASSERT_EQ(error, ERROR_ok);
    // The flag only changes the subject of the sentence, from the client to the name; kind, reason
    // and time are built alike.
    EXPECT_EQ(item.banMessage(c.nameBan, now), c.text);
  }
}

// Adds nothing to its base; a type of its own gives these tests their own suite name and
// parameters.
class ServerBans : public VirtualServerDatabase {};

TEST_P(ServerBans, InitLoadsTheServersBansAndLeavesOutInvalidOnes) {
  const std::string server = std::to_string(serverId);
  // Rows 10 and 12 are valid, 11 has an unbalanced rule, and 13 belongs to another server, so two
  // bans should be loaded.
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_timestamp, ban_length,"
                 " ban_invoker_client_id, ban_invoker_name, ban_reason) VALUES"
                 " (10, " +
                 server +
                 ", '10\\.0\\..*', '', '', 1700000000, 600, 2, 'admin', 'spam'),"
                 " (11, " +
                 server +
                 ", '', 'bad(rule', '', 0, 0, 0, '', ''),"
                 " (12, " +
                 server +
                 ", '', '', 'uid=', 0, 0, 0, '', ''),"
                 " (13, " +
                 std::to_string(serverId + 1) + ", '', '', 'elsewhere', 0, 0, 0, '', '');"),
            ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  VirtualServerBase::ServerLock lock(*vserver);
  ASSERT_NE(vserver->records().bans(), nullptr);
  EXPECT_EQ(vserver->records().bans()->size(), 2u);
  const BanItem* ban = vserver->records().bans()->findById(10);
  ASSERT_NE(ban, nullptr);
  EXPECT_EQ(ban->fields().address, "10\\.0\\..*");
  EXPECT_EQ(ban->fields().created, 1700000000u);
  EXPECT_EQ(ban->fields().duration, 600u);
  EXPECT_EQ(ban->fields().invokerDatabaseId, 2u);
  EXPECT_EQ(ban->fields().reason, "spam");
  EXPECT_EQ(ban->enforcements(), 0u);
  EXPECT_EQ(vserver->records().bans()->findById(11), nullptr);
  EXPECT_NE(vserver->records().bans()->findById(12), nullptr);
  // The invalid row is named in the log by its id and doesn't stop the rows after it from loading.
  EXPECT_EQ(log.count("invalid ban item with id: 11", LOG_ERROR), 1u);
}

TEST_P(ServerBans, AnUnreadableBanTableIsLoggedAndTheServerStillStarts) {
  // The table goes before the server is set up, so the load itself fails. Setup still succeeds,
  // and the ban list exists but is empty.
  ASSERT_EQ(exec("DROP TABLE bans;"), ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  VirtualServerBase::ServerLock lock(*vserver);
  EXPECT_EQ(vserver->records().bans()->size(), 0u);
}

TEST_P(ServerBans, TheFirstMatchingBanInIdOrderIsFoundAndOnlyItCounts) {
  const std::string server = std::to_string(serverId);
  // Inserted out of order; 20 and 30 both match the client, 25 does not.
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid) VALUES"
                 " (30, " +
                 server +
                 ", '', '', 'uid-a='),"
                 " (25, " +
                 server +
                 ", '', 'bob', ''),"
                 " (20, " +
                 server + ", '10\\..*', '', '');"),
            ERROR_ok);
  BanManager bans(serverId);
  ASSERT_EQ(bans.loadFromDatabase(), ERROR_ok);
  // The result is the ban's id, or 0 when none matches. Ban 30 fits this client too, but the
  // search ends at 20, so 30's count stays at 0.
  EXPECT_EQ(bans.findMatchingBan("10.0.0.1", "alice", "uid-a=", "hash=", ""), 20u);
  EXPECT_EQ(bans.findById(20)->enforcements(), 1u);
  EXPECT_EQ(bans.findById(30)->enforcements(), 0u);
  // The address is now outside ban 20's rule, and ban 25 wants the name bob, which leaves the
  // unique id of 30.
  EXPECT_EQ(bans.findMatchingBan("192.168.0.1", "alice", "uid-a=", "hash=", ""), 30u);
  EXPECT_EQ(bans.findMatchingBan("192.168.0.1", "carol", "uid-c=", "hash=", ""), 0u);
  // A manager reads no rows until loadFromDatabase is called, so this new one finds nothing.
  EXPECT_EQ(BanManager(serverId).findMatchingBan("10.0.0.1", "alice", "uid-a=", "hash=", ""), 0u);
}

// A stored ban row of `server` on the unique id `uid`.
std::string banRow(uint64_t banId, uint64_t server, const std::string& uid, uint64_t created, uint64_t duration) {
  // The values follow the column order of kBanColumns, and the two must be changed together. The
  // address and name rules stay empty, so the unique id is the only criterion. It goes into the
  // SQL text as given, so callers pass ids without quotes.
  return "(" + std::to_string(banId) + ", " + std::to_string(server) + ", '', '', '" + uid + "', " +
         std::to_string(created) + ", " + std::to_string(duration) + ", '')";
}

constexpr const char* kBanColumns =
    "INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_timestamp,"
    " ban_length, ban_reason) VALUES ";

TEST_P(ServerBans, TheExpiryStepRunsEveryTwoSecondsAndLogsWhenClientLoggingIsOn) {
  // Each ban ends 10 s after the one before; the step's own times are apart.
  ASSERT_EQ(exec(kBanColumns + banRow(1, serverId, "one=", 1000, 10) + ", " + banRow(2, serverId, "two=", 1000, 20) +
                 ", " + banRow(3, serverId, "three=", 1000, 30) + ";"),
            ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  auto left = [&] {
    VirtualServerBase::ServerLock lock(*vserver);
    return vserver->records().bans()->size();
  };
  ASSERT_EQ(left(), 3u);

  // Two clocks are at work: this one, in seconds, decides which bans have ended, while the
  // argument of removeExpiredBans, in milliseconds, decides whether the step runs at all. The bans
  // end at 1010, 1020 and 1030.
  dbwrap::setUnixClock([] { return uint64_t{1010}; });
  vserver->housekeeping().removeExpiredBans(1999);  // the first run waits for a whole interval
  EXPECT_EQ(left(), 3u);
  vserver->housekeeping().removeExpiredBans(2000);
  EXPECT_EQ(left(), 2u);
  EXPECT_TRUE(log.textsStartingWith("ban deleted").empty());  // client logging is off

  {
    VirtualServerBase::ServerLock lock(*vserver);
    // The step picks this setting up on its next run, so ban two is logged although ban one was
    // not.
    vserver->setVariableAsBool(server_prop::virtualserver_log_client, true);
  }
  dbwrap::setUnixClock([] { return uint64_t{1020}; });
  // Ban two has already ended by the Unix clock, but only 1999 ms have passed since the run at
  // 2000, so it stays until 4000.
  vserver->housekeeping().removeExpiredBans(3999);
  EXPECT_EQ(left(), 2u);
  vserver->housekeeping().removeExpiredBans(4000);
  EXPECT_EQ(left(), 1u);
  EXPECT_EQ(log.count("ban deleted (expired) reason='' cluid='two=' bantime=20 by client 'server'(id:0)", LOG_INFO),
            1u);

  // A tick time before the last run (the clock went back) runs at once.
  dbwrap::setUnixClock([] { return uint64_t{1030}; });
  vserver->housekeeping().removeExpiredBans(100);
  EXPECT_EQ(left(), 0u);
  // The row must be gone from the table as well as from memory, or the ban would return at the
  // next load.
  EXPECT_TRUE(rows("SELECT ban_id FROM bans WHERE server_id = " + std::to_string(serverId) + ";").empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServerBans, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

// The ban manager's expiry on a server's stored bans, on every backend.
class BanExpiry : public dbtest::OpenSchemaDatabase {
 protected:
  // The insert in EachDeletedBanIsLoggedWithTheRulesItCarried writes this id as a plain 7, so a
  // change here has to be made there too.
  static constexpr uint64_t kServer = 7;

  void setNow(uint64_t now) {
    // The value is captured by copy, because the clock function is still called after this method
    // has returned.
    dbwrap::setUnixClock([now] { return now; });
  }

  std::vector<std::vector<std::string>> storedIds() {
    return rows("SELECT ban_id FROM bans WHERE server_id = " + std::to_string(kServer) + " ORDER BY ban_id;");
  }
};

TEST_P(BanExpiry, ATemporaryBanEndsAtItsLastSecondAndAPermanentOneNever) {
  if (!ready()) return;
  // 1 ends at 1060, 2 never, 3 already at 1030; 4 is another server's row.
  ASSERT_EQ(exec(std::string(kBanColumns) + banRow(1, kServer, "temp=", 1000, 60) + ", " +
                 banRow(2, kServer, "perm=", 1000, 0) + ", " + banRow(3, kServer, "short=", 1000, 30) + ", " +
                 banRow(4, kServer + 1, "temp=", 0, 1) + ";"),
            ERROR_ok);
  BanManager bans(kServer);
  ASSERT_EQ(bans.loadFromDatabase(), ERROR_ok);
  // Gives the id of the ban that refuses this unique id, or 0. The address and nickname play no
  // part, as these bans carry neither rule.
  auto refusedBy = [&bans](const std::string& uid) { return bans.findMatchingBan("10.0.0.1", "alice", uid, "", ""); };

  // Ban 1 runs from 1000 for 60 s, so 1059 is its last second in force. Ban 3 ended at 1030 and
  // goes in this run.
  setNow(1059);
  bans.removeExpiredBans(false);
  EXPECT_EQ(storedIds(), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_EQ(refusedBy("temp="), 1u);

  // The end second itself already counts as expired: 1000 + 60 = 1060.
  setNow(1060);
  bans.removeExpiredBans(false);
  EXPECT_EQ(storedIds(), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(bans.findById(1), nullptr);
  EXPECT_EQ(refusedBy("temp="), 0u);
  // This row ended long ago, at second 1, but it belongs to another server, and a manager deletes
  // only its own server's rows.
  EXPECT_EQ(rows("SELECT ban_id FROM bans WHERE ban_id = 4;").size(), 1u);

  // Ban 2 has a duration of 0. Added up like the others it would have ended at 1000, so even the
  // latest possible time must not remove it.
  setNow(UINT64_MAX);
  bans.removeExpiredBans(false);
  EXPECT_EQ(bans.size(), 1u);
  EXPECT_EQ(refusedBy("perm="), 2u);
  EXPECT_EQ(storedIds().size(), 1u);
}

TEST_P(BanExpiry, EachDeletedBanIsLoggedWithTheRulesItCarried) {
  if (!ready()) return;
  ASSERT_EQ(
      exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_myklid, ban_timestamp, ban_length,"
           " ban_reason) VALUES"
           " (1, 7, '10\\.0\\..*', 'troll.*', 'uid=', '', 100, 5, 'spam'),"
           " (2, 7, '', 'bob', '', '', 100, 300, ''),"
           " (3, 7, '', '', '', 'empty', 100, 1, 'no id');"),
      ERROR_ok);
  BanManager bans(kServer);
  ASSERT_EQ(bans.loadFromDatabase(), ERROR_ok);
  ASSERT_EQ(bans.size(), 3u);
  // The bans end at 105, 400 and 101, so a single run removes the three of them.
  setNow(1000);
  log.clear();
  bans.removeExpiredBans(true);
  std::vector<std::string> lines;
  for (const dbtest::LogLine& line : log.lines())
    if (line.channel == "BanManager" && line.level == LOG_INFO) lines.push_back(line.text);
  // The lines come in id order. Only the address, name and unique id rules a ban carries are
  // written, while the reason appears even when empty. The third ban's identity rule is not part
  // of the text, so its line has just the reason and the time.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ban deleted (expired) reason='spam' ip='10\\.0\\..*' name='troll.*' cluid='uid=' bantime=5 "
                       "by client 'server'(id:0)",
                       "ban deleted (expired) reason='' name='bob' bantime=300 by client 'server'(id:0)",
                       "ban deleted (expired) reason='no id' bantime=1 by client 'server'(id:0)"}));
  EXPECT_EQ(bans.size(), 0u);
}

TEST_P(BanExpiry, ABanWhoseRowCantBeDeletedIsLoggedAndKeptForTheNextRun) {
  if (!ready()) return;
  ASSERT_EQ(
      exec(std::string(kBanColumns) + banRow(1, kServer, "a=", 100, 5) + ", " + banRow(2, kServer, "b=", 100, 5) + ";"),
      ERROR_ok);
  BanManager bans(kServer);
  ASSERT_EQ(bans.loadFromDatabase(), ERROR_ok);
  // Dropped only after loading, so the manager holds both bans in memory while each delete in the
  // database fails.
  ASSERT_EQ(exec("DROP TABLE bans;"), ERROR_ok);
  setNow(1000);
  log.clear();
  bans.removeExpiredBans(true);
  const std::vector<std::string> failures = log.textsStartingWith("failed to remove expired ban, ban_id: ");
  ASSERT_EQ(failures.size(), 2u);  // the second ban is still tried
  // The 10 skips the length of ", reason: ". The error text is read from the first line instead of
  // being fixed here; it must differ from the text for success, and both bans must report the same
  // one.
  const std::string reason = failures[0].substr(failures[0].find(", reason: ") + 10);
  EXPECT_NE(reason, getErrorMessage(ERROR_ok));
  EXPECT_EQ(log.count("failed to remove expired ban, ban_id: 1, reason: " + reason, LOG_ERROR), 1u);
  EXPECT_EQ(log.count("failed to remove expired ban, ban_id: 2, reason: " + reason, LOG_ERROR), 1u);
  EXPECT_TRUE(log.textsStartingWith("ban deleted").empty());
  // A ban leaves memory only once its row is deleted, so both remain for another try.
  EXPECT_EQ(bans.size(), 2u);
  // Ban 1 ended at 105 and the clock says 1000, yet it still refuses the client: matching doesn't
  // look at the time, so a ban stays in force until it is removed.
  EXPECT_EQ(bans.findMatchingBan("", "", "a=", "", ""), 1u);
}

// Unlike ServerBans, which uses only the first backend, these tests run once for each entry of
// kSchemaBackends, as they depend on how deletes and their errors behave there.
INSTANTIATE_TEST_SUITE_P(Backends, BanExpiry, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
