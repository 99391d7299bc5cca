/*
 * Follows an API key from its random text to its database row: generation and hashing, storing,
 * verifying, expiry, loading at start and rollback. The database tests compare what the manager
 * answers from verify and find with what rowCount sees in the table, since the two must agree
 * after each change. The expiry tests hand the manager their own clock, so time passes by changing
 * a variable and nothing waits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "crypto/native_base64.h"
#include "server/api_key_database_fixture.h"
#include "server/database/channel_statements.h"
#include "server/database/database_transaction.h"
#include "server/database/database_query_result.h"
#include "server/database/plugin_database.h"
#include "server/db_test_support.h"
#include "server/apikeys/api_key_generator.h"
#include "server/apikeys/query_api_key_manager.h"

namespace {

// Writes the high four bits of a byte first, so 0xba becomes "ba".
std::string hex(const ApiKeyHash& hash) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : hash) {
    text += digits[b >> 4];
    text += digits[b & 0xf];
  }
  return text;
}

TEST(ApiKeyText, ScopeShowsInTheFirstTwoCharactersAndTheHashIsSha256OfTheText) {
  ApiKeyGenerator generator;
  ASSERT_TRUE(generator.seeded());
  // 40 characters of six bits each carry 240 bits, which is 30 bytes without padding; "-" and "_"
  // take the places of "+" and "/" in the URL form of Base64.
  const std::regex shape("[A-Za-z0-9_-]{40}");
  // Two Base64 characters show the first twelve bits. "AQ" is 0 and 16, or 0x010: scope 1 in the
  // first byte, then four zero bits. In the same way scope 2 gives 0x020, "Ag", and scope 4 gives
  // 0x040, "BA".
  for (auto [scope, prefix] : {std::pair{1, "AQ"}, std::pair{2, "Ag"}, std::pair{4, "BA"}}) {
    GeneratedApiKey first = generateApiKey(generator, scope);
    GeneratedApiKey second = generateApiKey(generator, scope);
    EXPECT_TRUE(std::regex_match(first.text, shape)) << first.text;
    EXPECT_EQ(first.text.substr(0, 2), prefix);
    EXPECT_NE(first.text, second.text);
    EXPECT_EQ(first.hash, hashApiKeyText(first.text));
  }
  // A fixed digest pins the function to SHA-256; the comparison in the loop would also pass if
  // both sides used some other hash.
  EXPECT_EQ(hex(hashApiKeyText("abc")), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST_F(ApiKeyDatabaseTest, ServerAdminKeyIsStoredAsTheHashOnly) {
  std::string text;
  // The 1 is the owner's database id, as the stored record shows below. The key belongs to server
  // 0, has scope 4 and does not expire.
  ASSERT_EQ(createServerAdminApiKey(1, text), 0u);
  EXPECT_TRUE(std::regex_match(text, std::regex("BA[A-Za-z0-9_-]{38}"))) << text;

  std::vector<Query_Api_Key> keys;
  ASSERT_EQ(dbListApiKeys(keys), 0u);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].scope, 4);
  EXPECT_EQ(keys[0].serverId, 0u);
  EXPECT_EQ(keys[0].ownerClientDbId, 1u);
  EXPECT_TRUE(apiKeyNeverExpires(keys[0]));
  EXPECT_EQ(keys[0].hash, hashApiKeyText(text));

  DatabaseQueryResult rows;
  int32_t affected = 0;
  uint64_t insertId = 0;
  ASSERT_EQ(m_db->db_open("SELECT api_key_hash FROM api_keys", rows, affected, insertId), 0u);
  ApiKeyHash hash = hashApiKeyText(text);
  // The column holds the digest in Base64, and its 32 bytes take at most 44 characters of the 64
  // the column declares.
  EXPECT_EQ(rows.getString(0), nativeBase64Encode(hash.data(), hash.size()));
  EXPECT_EQ(std::string(rows.getString(0)).find(text), std::string::npos);
}

TEST_F(ApiKeyDatabaseTest, VerifyMatchesTheExactTextAndRefusesExpiredKeysAtOnce) {
  // The manager's clock captures this variable by reference, so adding to it later moves the
  // manager's time as well.
  int64_t now = 1'000'000 * kApiKeyTicksPerSecond;
  boost::asio::io_context context;
  Query_Api_Key_Manager manager(context, [&now] { return now; });

  std::string forever, expiring;
  Query_Api_Key foreverKey = makeKey(manager.generator(), 1, now, now, forever);
  Query_Api_Key expiringKey = makeKey(manager.generator(), 2, now, now + 30 * kApiKeyTicksPerSecond, expiring);
  ASSERT_EQ(manager.add(foreverKey), 0u);
  ASSERT_EQ(manager.add(expiringKey), 0u);
  // makeKey sets no id; add writes one into the record passed to it, and find relies on it further
  // down.
  EXPECT_NE(foreverKey.id, expiringKey.id);

  // The text must match in full: blanks or a newline around it are not trimmed, and 39 of the 40
  // characters are not enough.
  struct Case {
    std::string text;
    bool found;
  } cases[] = {{forever, true},        {expiring, true}, {forever + " ", false},        {forever + "\n", false},
               {" " + forever, false}, {"", false},      {forever.substr(0, 39), false}};
  for (const auto& c : cases) EXPECT_EQ(manager.verify(c.text).has_value(), c.found) << c.text;
  EXPECT_EQ(manager.verify(forever)->serverId, 5u);

  // One second past the 30 the key was given. verify has to check the expiry itself, because both
  // rows are still stored until pruneExpired runs.
  now += 31 * kApiKeyTicksPerSecond;
  EXPECT_FALSE(manager.verify(expiring).has_value()) << "expired before the prune";
  EXPECT_TRUE(manager.verify(forever).has_value());
  EXPECT_EQ(rowCount(), 2u);

  manager.pruneExpired(false);
  EXPECT_EQ(rowCount(), 1u);
  EXPECT_FALSE(manager.find(expiringKey.id).has_value());
  now += 100000LL * kApiKeyTicksPerSecond;
  EXPECT_TRUE(manager.verify(forever).has_value()) << "a key without expiry never expires";
}

TEST_F(ApiKeyDatabaseTest, StartLoadsStoredKeysAndPrunesTheExpiredOnes) {
  const int64_t now = 2'000'000 * kApiKeyTicksPerSecond;
  ApiKeyGenerator generator;
  std::string kept, stale;
  // Both keys have an expires value in the past. Only staleKey is expired, by one second; keptKey
  // has created equal to expires and so stays valid.
  Query_Api_Key keptKey = makeKey(generator, 4, now - 50, now - 50, kept);
  Query_Api_Key staleKey = makeKey(generator, 1, now - 100 * kApiKeyTicksPerSecond, now - kApiKeyTicksPerSecond, stale);
  // The rows are written before any manager exists, so the one built below can know them only by
  // loading the table.
  ASSERT_EQ(dbInsertApiKey(keptKey), 0u);
  ASSERT_EQ(dbInsertApiKey(staleKey), 0u);

  // Declared outside the block so that it outlives the manager and can still run the handler the
  // manager leaves behind.
  boost::asio::io_context context;
  {
    Query_Api_Key_Manager manager(context, [now] { return now; });
    EXPECT_TRUE(manager.verify(kept).has_value());
    EXPECT_FALSE(manager.verify(stale).has_value());
    EXPECT_EQ(rowCount(), 1u);
    std::vector<uint64_t> ids;
    manager.forEach([&ids](const Query_Api_Key& key) { ids.push_back(key.id); });
    EXPECT_EQ(ids, std::vector<uint64_t>{keptKey.id});
  }
  // The pending prune sees its cancellation and touches nothing.
  EXPECT_NO_FATAL_FAILURE(context.run());
}

// Memory follows the rows: a refused delete keeps the key usable and stored,
// a refused insert adds nothing.
TEST_F(ApiKeyDatabaseTest, MemoryFollowsOnlyWhatTheDatabaseStored) {
  boost::asio::io_context context;
  Query_Api_Key_Manager manager(context);
  std::string a, b, c;
  int64_t now = apiKeyNowTicks();
  Query_Api_Key keyA = makeKey(manager.generator(), 1, now, now, a);
  Query_Api_Key keyB = makeKey(manager.generator(), 1, now, now, b);
  // A different owner on the same server, so deleteByOwner(9) takes key B and leaves key A.
  keyB.ownerClientDbId = 9;
  ASSERT_EQ(manager.add(keyA), 0u);
  ASSERT_EQ(manager.add(keyB), 0u);

  EXPECT_EQ(manager.deleteByOwner(9), 0u);
  EXPECT_FALSE(manager.verify(b).has_value());
  EXPECT_EQ(rowCount(), 1u);

  // A deletion the database refuses keeps the key, as its row stays.
  exec("ALTER TABLE api_keys RENAME TO api_keys_moved");
  dbtest::LogCapture capture;
  // Both keys were made for server 5, but only A is left. With the table renamed the delete
  // statement fails, and the manager must not drop A from memory first.
  EXPECT_NE(manager.deleteByServer(5), 0u);
  EXPECT_TRUE(manager.verify(a).has_value()) << "a key whose row stays stays usable";
  exec("ALTER TABLE api_keys_moved RENAME TO api_keys");
  EXPECT_EQ(rowCount(), 1u);

  // Inside a larger change that rolls back, memory goes back with the rows:
  // the deleted key works again, the added one never did.
  std::string d;
  Query_Api_Key keyD = makeKey(manager.generator(), 1, now, now, d);
  {
    // Nothing commits this transaction, so leaving the block rolls it back. Until then the
    // deletion already counts: verify refuses key A inside the block.
    DatabaseTransaction change;
    ASSERT_EQ(change.opened(), 0u);
    ASSERT_EQ(manager.deleteByServer(5), 0u);
    ASSERT_EQ(manager.add(keyD), 0u);
    EXPECT_FALSE(manager.verify(a).has_value());
  }
  EXPECT_TRUE(manager.verify(a).has_value());
  EXPECT_FALSE(manager.verify(d).has_value());
  EXPECT_EQ(rowCount(), 1u);

  // After the owner's rows went in its own transaction, memory follows.
  manager.forgetOwner(keyA.ownerClientDbId);
  EXPECT_FALSE(manager.verify(a).has_value());

  Query_Api_Key keyC = makeKey(manager.generator(), 1, now, now, c);
  exec("DROP TABLE api_keys");
  EXPECT_NE(manager.add(keyC), 0u);
  EXPECT_FALSE(manager.verify(c).has_value()) << "a failed insert leaves memory unchanged";
}

}  // namespace
