// The ban and complaint managers' changes on every database backend: a
// stored ban takes the id the database gave, deletes reach the rows, the
// list text pages through the bans, a rule whose matching explodes ends as
// no match; complaints are unique per pair and machine and pruned by age.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/records/complain_mgr.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

// The tests change a manager and then load a second one with the same constructor argument, so
// that what reached the database can be told apart from what is just in memory. This helper builds
// bans with fixed times and invoker, which keeps the list text predictable. The error variable
// starts at 1, so the check fails unless the BanItem constructor itself reports success. Ban
// fields are regular expressions, which is why addresses are passed with escaped dots.
std::unique_ptr<BanItem> makeBan(const std::string& address, const std::string& reason) {
  BanFields fields;
  fields.address = address;
  fields.reason = reason;
  fields.created = 1700000000;
  fields.duration = 60;
  fields.invokerName = "admin";
  uint32_t error = 1;
  auto ban = std::make_unique<BanItem>(fields, 0, 1, error);
  EXPECT_EQ(error, ERROR_ok);
  return ban;
}

class BanManagerChanges : public OpenSchemaDatabase {};

TEST_P(BanManagerChanges, StoredBansAreListedDeletedAndReadBack) {
  ASSERT_TRUE(ready());
  BanManager bans(1);
  uint64_t ids[3] = {};
  // addBan writes the id given by the database into ids[i]. The later checks use these ids and
  // assume no particular values, just that they ascend.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(bans.addBan(makeBan("10\\.0\\.0\\." + std::to_string(i), "it's spam"), ids[i]), ERROR_ok);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  ASSERT_NE(bans.findById(ids[1]), nullptr);

  const auto none = [](const std::string&) { return std::string("known"); };
  const std::string all = bans.buildBanList(true, 0, 0, true, none);
  // rfind with position 0 tests for a prefix. In the list text a backslash is doubled and a space
  // becomes \s, so the stored 10\.0 appears as 10\\.0.
  EXPECT_EQ(all.rfind("notifybanlist count=3 banid=" + std::to_string(ids[0]) +
                          " ip=10\\\\.0\\\\.0\\\\.0 name uid myklid "
                          "lastnickname created=1700000000 duration=60 invokername=admin invokercldbid=0 invokeruid "
                          "reason=it's\\sspam enforcements=0|",
                      0),
            0u)
      << all;
  // Skips one ban and takes one, which leaves the second. Without a separator there is exactly one
  // entry.
  const std::string page = bans.buildBanList(false, 1, 1, false, none);
  EXPECT_EQ(page.rfind("banid=" + std::to_string(ids[1]) + " ", 0), 0u) << page;
  EXPECT_EQ(page.find('|'), std::string::npos) << page;
  // A start beyond the end gives no entries, but the count is still the total of 3 and not the
  // size of the page.
  EXPECT_EQ(bans.buildBanList(false, 5, 0, true, none), "count=3");

  EXPECT_EQ(bans.deleteBan(999999), ERROR_invalid_ban_id);
  ASSERT_EQ(bans.deleteBan(ids[0]), ERROR_ok);
  BanManager reloaded(1);
  ASSERT_EQ(reloaded.loadFromDatabase(), ERROR_ok);
  EXPECT_EQ(reloaded.size(), 2u);
  ASSERT_NE(reloaded.findById(ids[2]), nullptr);
  EXPECT_EQ(reloaded.findById(ids[2])->fields().reason, "it's spam");

  ASSERT_EQ(bans.deleteAllBans(), ERROR_ok);
  EXPECT_EQ(bans.size(), 0u);
  // With no bans left the result is empty text, even though header and count were asked for.
  EXPECT_EQ(bans.buildBanList(true, 0, 0, true, none), "");
  BanManager empty(1);
  ASSERT_EQ(empty.loadFromDatabase(), ERROR_ok);
  EXPECT_EQ(empty.size(), 0u);
}

TEST_P(BanManagerChanges, ARuleWhoseMatchingExplodesEndsAsNoMatch) {
  ASSERT_TRUE(ready());
  BanFields fields;
  // A run of a's can be split into a and aa in many ways, five for just four letters, and without
  // a closing b each of them fails. For 64 letters the number is astronomical, so the matcher has
  // to give up.
  fields.name = "(a|aa)*b";
  uint32_t error = 1;
  BanItem ban(fields, 0, 1, error);
  ASSERT_EQ(error, ERROR_ok);
  EXPECT_FALSE(ban.matchesName(std::string(64, 'a')));
  EXPECT_FALSE(ban.matches("10.0.0.1", std::string(64, 'a'), "", "", ""));
  EXPECT_EQ(ban.enforcements(), 0u);
  // The same rule still works on harmless input, and a match raises the enforcement counter from 0
  // to 1.
  EXPECT_TRUE(ban.matchesName("aab"));
  EXPECT_EQ(ban.enforcements(), 1u);
}

TEST_P(BanManagerChanges, ComplaintsAreUniquePerPairAndMachineAndPrunedByAge) {
  ASSERT_TRUE(ready());
  ComplainMgr complaints(1);
  EXPECT_EQ(complaints.add(5, 1, "hash1", "m", 100), ERROR_ok);
  // The pair 5 and 1 is already stored, so a different machine hash does not help.
  EXPECT_EQ(complaints.add(5, 1, "hash9", "again", 101), ERROR_database_duplicate_entry);
  // The pair is new, but hash1 has already complained about 5. The same hash is accepted for
  // target 6 below, so the machine rule applies per target.
  EXPECT_EQ(complaints.add(5, 2, "hash1", "same machine", 102), ERROR_database_duplicate_entry);
  EXPECT_EQ(complaints.add(5, 2, "hash2", "m", 200), ERROR_ok);
  EXPECT_EQ(complaints.add(6, 1, "hash1", "m", 300), ERROR_ok);
  EXPECT_EQ(complaints.countFor(5), 2u);
  // True requires that the given client made all complaints about the target and that there is at
  // least one: 5 also has one from client 2, and 7 has none.
  EXPECT_FALSE(complaints.isOwnComplaintSet(5, 1));
  EXPECT_TRUE(complaints.isOwnComplaintSet(6, 1));
  EXPECT_FALSE(complaints.isOwnComplaintSet(7, 1));
  EXPECT_EQ(complaints.remove(5, 9), ERROR_invalid_clientid);

  // Pruned at the cut-off itself: now 400, age 200.
  ASSERT_EQ(complaints.pruneOld(200, 400), ERROR_ok);
  // 400 minus 200 puts the cut-off at 200, so the entries of 100 and 200 are gone and the one of
  // 300 remains. Passing 0 to collect does not limit it to one target.
  std::vector<ComplainEntry> left;
  complaints.collect(0, left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].target, 6u);
  ComplainMgr reloaded(1);
  ASSERT_EQ(reloaded.loadFromDatabase(), ERROR_ok);
  EXPECT_EQ(reloaded.size(), 1u);

  ASSERT_EQ(complaints.remove(6, 1), ERROR_ok);
  EXPECT_EQ(complaints.size(), 0u);
  ASSERT_EQ(complaints.add(8, 3, "h3", "m", 500), ERROR_ok);
  ASSERT_EQ(complaints.add(3, 8, "h8", "m", 500), ERROR_ok);
  // Forgets the client in memory on both sides, as target and as complainer, without touching the
  // rows.
  complaints.removeForClient(8);
  EXPECT_EQ(complaints.size(), 0u) << "made by and about the client";
  ASSERT_EQ(complaints.add(9, 3, "h3", "m", 500), ERROR_ok);
  // Unlike the call above, this one deletes the row too, so the final load finds two rows and not
  // three.
  ASSERT_EQ(complaints.removeAllFor(9), ERROR_ok);
  ComplainMgr afterAll(1);
  ASSERT_EQ(afterAll.loadFromDatabase(), ERROR_ok);
  EXPECT_EQ(afterAll.size(), 2u) << "memory-only forgetting leaves the rows of 8 and 3";
}

INSTANTIATE_TEST_SUITE_P(Backends, BanManagerChanges, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
