/*
 * Checks the tree's identity cache by letting clients join, leave and change their names, then
 * reading the cache's answers and size. Entries arrive in two ways: the tree keeps those of online
 * clients, and a lookup that misses loads an offline one from the in-memory storage. Time moves by
 * hand through ManualClock, so the expiry tests can place an entry's age and the last pass to the
 * second.
 */
#include "common/chanclients/client_id_cache.h"

#include <gtest/gtest.h>

#include "common/chanclients/tree_test_support.h"
#include "common/ids/error_codes.h"

namespace {

class ClientIDCacheTest : public DefaultChannelTreeTest {
 protected:
  // Rows passed to addStoredClient need this same server id, 3, because storage compares it in its
  // lookups.
  ClientIDCacheTest() : DefaultChannelTreeTest(3) {}
  ClientIDCache& cache() { return tree->clientIDCache(); }
  uint16_t join(const std::string& uid, const std::string& nick) {
    ResultCode error = 1;
    uint16_t id = tree->addClient(1, clientProps(uid, nick), error);
    // ASSERT_EQ can't stand here: it returns without a value, and this function must return the
    // id.
    EXPECT_EQ(error, ERROR_ok);
    return id;
  }
  // One expiry pass at the current time (passes run at most every 60 s).
  void passAfter(uint64_t seconds) {
    ManualClock::advanceSeconds(seconds);
    cache().expireEntries();
  }
};

TEST_F(ClientIDCacheTest, TwoConnectionsAnswerFromTheEarlierAndExpireAfterTheLast) {
  uint16_t first = join("same-uid", "first");
  uint16_t second = join("same-uid", "second");
  uint64_t dbid = tree->getClient(first)->getDatabaseID();
  EXPECT_EQ(cache().size(), 2u);
  std::string nickname;
  uint64_t found = 0;
  // Two online entries share the unique id, and the one that joined first answers.
  ASSERT_EQ(cache().getByUniqueID("same-uid", nickname, found), ERROR_ok);
  EXPECT_EQ(nickname, "first");
  EXPECT_EQ(found, dbid);
  std::vector<uint16_t> ids;
  tree->getClientIDsByDatabaseID(dbid, ids);
  EXPECT_EQ(ids, (std::vector<uint16_t>{first, second}));

  tree->delClient(first);
  EXPECT_EQ(cache().size(), 1u) << "the leaving connection's entry is dropped at once";
  ASSERT_EQ(cache().getByUniqueID("same-uid", nickname, found), ERROR_ok);
  EXPECT_EQ(nickname, "second");
  tree->delClient(second);
  EXPECT_EQ(cache().size(), 1u) << "one offline entry remains";
  EXPECT_EQ(cache().removeDatabaseClient(dbid + 100), ERROR_invalid_clientid);

  // The age counts from the last leave, at 0 s. The pass at 1799 s finds the entry one second too
  // young. At 1800 s it is old enough, but no pass is due before 1799 + 60 = 1859 s.
  int lookups = storage.uidLookups;
  passAfter(1799);
  EXPECT_EQ(cache().size(), 1u);
  passAfter(1);
  EXPECT_EQ(cache().size(), 1u) << "a pass ran 1 s ago: none now";
  passAfter(59);
  EXPECT_EQ(cache().size(), 0u) << "1859 s after leaving, the next pass drops it";
  ASSERT_EQ(cache().getByUniqueID("same-uid", nickname, found), ERROR_ok);
  EXPECT_EQ(storage.uidLookups, lookups + 1) << "the next lookup loads it again";
}

TEST_F(ClientIDCacheTest, EntryExactly1800SecondsOldIsDropped) {
  storage.addStoredClient(3, "offline-uid", "offline");
  std::string nickname;
  uint64_t dbid = 0;
  ManualClock::advanceSeconds(60);
  ASSERT_EQ(cache().getByUniqueID("offline-uid", nickname, dbid), ERROR_ok);
  cache().expireEntries();  // a pass now (60 s after construction)
  // The pass just made puts the later ones in step with the entry's age, so each 60 s step runs
  // one: 29 * 60 = 1740 s keeps the entry, and the thirtieth step reaches 1800 s.
  for (int i = 0; i < 29; ++i) passAfter(60);
  EXPECT_EQ(cache().size(), 1u) << "1740 s old";
  passAfter(60);
  EXPECT_EQ(cache().size(), 0u) << "exactly 1800 s old";
}

TEST_F(ClientIDCacheTest, ClockSetBackRunsNoPass) {
  const int64_t t0 = ManualClock::wallSeconds;  // the cache was made now
  storage.addStoredClient(3, "uid", "nick");
  ManualClock::wallSeconds = t0 + 100;
  cache().expireEntries();  // a pass at t0 + 100

  // The wall clock goes back: the entry is loaded "before" the last pass.
  ManualClock::wallSeconds = t0 - 1641;
  std::string nickname;
  uint64_t dbid = 0;
  ASSERT_EQ(cache().getByUniqueID("uid", nickname, dbid), ERROR_ok);
  cache().expireEntries();  // runs no pass, so the last pass stays at t0 + 100

  // Had the backward step moved the last pass to t0 - 1641, a pass would be due here and would
  // drop the entry, aged 159 + 1641 = 1800 s.
  ManualClock::wallSeconds = t0 + 159;  // the entry is 1800 s old now
  cache().expireEntries();
  EXPECT_EQ(cache().size(), 1u) << "no pass before the last pass + 60 s";
  ManualClock::wallSeconds = t0 + 160;
  cache().expireEntries();
  EXPECT_EQ(cache().size(), 0u);
}

TEST_F(ClientIDCacheTest, LookupsMissesAndRemoval) {
  std::string nickname, uid;
  uint64_t dbid = 0;
  EXPECT_EQ(cache().getByDatabaseID(42, nickname, uid), ERROR_invalid_clientid);
  EXPECT_EQ(cache().size(), 0u) << "failed lookups are not cached";
  EXPECT_EQ(cache().getDatabaseIDByUniqueID("nobody"), 0u);
  // getByUniqueID passes the storage error on, while getDatabaseIDByUniqueID answers 0 for a
  // failure and an unknown identity alike.
  storage.failLookups = ERROR_database_error;
  EXPECT_EQ(cache().getByUniqueID("nobody", nickname, dbid), ERROR_database_error);
  EXPECT_EQ(cache().getDatabaseIDByUniqueID("nobody"), 0u);
  storage.failLookups.reset();

  // An identity cached offline and then joining keeps only the online entry.
  uint64_t stored = storage.addStoredClient(3, "joiner", "joiner");
  ASSERT_EQ(cache().getByDatabaseID(stored, nickname, uid), ERROR_ok);
  EXPECT_EQ(uid, "joiner");
  uint16_t id = join("joiner", "joiner");
  EXPECT_EQ(cache().size(), 1u);
  EXPECT_EQ(cache().removeDatabaseClient(stored), ERROR_client_is_online);

  Variables changes(clientPropertyPrototype());
  changes.setTextVariable(client_prop::client_nickname, "renamed");
  ASSERT_EQ(tree->editClient(id, changes), ERROR_ok);
  ASSERT_EQ(cache().getByDatabaseID(stored, nickname, uid), ERROR_ok);
  EXPECT_EQ(nickname, "renamed");

  // Leaving turns the entry into an offline one, which removeDatabaseClient accepts; while the
  // client was online it refused.
  tree->delClient(id);
  EXPECT_EQ(cache().removeDatabaseClient(stored), ERROR_ok);
  EXPECT_EQ(cache().size(), 0u);
  std::vector<uint16_t> ids;
  tree->getClientIDsByUniqueID("joiner", ids);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
