/*
 * Tests how the query administrator's account is made on a fresh database and checked on an
 * existing one. The API keys go through the real statements into the fixture's database, while
 * client logins and unique ids are kept in maps that the tests can inspect or empty. Both entry
 * points take the statements, the password setting and a stream for the credentials block. What
 * they make for a first start is also left in MultiPurposeSingleton, so the tests compare stream,
 * singleton, key table and login map with one another.
 */
#include "server/instance/serveradmin_account.h"

#include <gtest/gtest.h>

#include <tomcrypt.h>

#include <map>
#include <regex>
#include <sstream>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "server/api_key_database_fixture.h"
#include "server/database/channel_statements.h"
#include "server/db_test_support.h"

namespace {

// Stands in for the client-table statements, which the schema layer brings:
// the ServerQuery logins by client database id, and the unique ids.
struct ClientLogins {
  // The pair holds the login name and the stored form of the password, which is a hash and not the
  // text.
  std::map<uint64_t, std::pair<std::string, std::string>> logins;
  // Client 1 is the administrator by default. A test that clears this map makes the account
  // impossible to find.
  std::map<std::string, uint64_t> uniqueIds{{"serveradmin", 1}};
};

class ServerAdminAccountTest : public ApiKeyDatabaseTest {
 protected:
  void SetUp() override {
    ApiKeyDatabaseTest::SetUp();
    ASSERT_TRUE(registerSha1Hash());
    // The first-start key and password live in the process-wide singleton. It is dropped here and
    // again in TearDown so that one test's credentials can't satisfy the checks of another.
    MultiPurposeSingleton::destroyInstance();
    // The callbacks capture the fixture, which outlives them because m_database is its own member.
    // Returning 0 reports success.
    m_database.updateClientLoginInfo = [this](uint64_t id, const std::string& login, const std::string& stored) {
      m_clients.logins[id] = {login, stored};
      return uint32_t{0};
    };
    m_database.findClientByUid = [this](const std::string& uid) -> std::optional<uint64_t> {
      auto it = m_clients.uniqueIds.find(uid);
      if (it == m_clients.uniqueIds.end()) return std::nullopt;
      return it->second;
    };
    m_database.listApiKeys = dbListApiKeys;
    m_database.createAdminApiKey = createServerAdminApiKey;
    // A fixed password lets the tests predict both the block that is shown and the hash that is
    // stored.
    m_password.makePassword = [] { return std::string("Ab+9xY2q"); };
  }
  void TearDown() override {
    MultiPurposeSingleton::destroyInstance();
    ApiKeyDatabaseTest::TearDown();
  }
  std::vector<Query_Api_Key> storedKeys() {
    std::vector<Query_Api_Key> keys;
    // No key at all is an empty result, not a failure.
    const ResultCode listed = dbListApiKeys(keys);
    EXPECT_TRUE(listed == ERROR_ok || listed == ERROR_database_empty_result_set) << listed.code();
    return keys;
  }

  ClientLogins m_clients;
  AdminAccountDatabase m_database;
  AdminPasswordSetting m_password;
};

TEST(ServerAdminPassword, EightCharactersWithoutSlash) {
  // This is a plain TEST without the fixture, so it registers the libtomcrypt generator itself
  // before a password is made.
  register_prng(&yarrow_desc);
  // The class holds 26 + 26 + 10 + 1 = 63 characters, which is the base64 alphabet without the
  // slash.
  const std::regex shape("[A-Za-z0-9+]{8}");
  const std::string first = makeServerAdminPassword();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  // Eight characters out of 63 give about 2.5e14 texts, so two equal ones in a row would point to
  // a generator that repeats itself.
  EXPECT_NE(first, makeServerAdminPassword());
}

TEST(ServerAdminBlocks, ExactLayout) {
  const std::string dashes = "------------------------------------------------------------------\n";
  EXPECT_EQ(adminAccountCreatedBlock("P", "K"),
            "\n" + dashes + "                      I M P O R T A N T                           \n" + dashes +
                "               Server Query Admin Account created                 \n" +
                "         loginname= \"serveradmin\", password= \"P\"\n" + "         apikey= \"K\"\n" + dashes + "\n");
  // With the last argument true the block names the setting instead of quoting a password, so the
  // password argument is empty here.
  EXPECT_EQ(adminAccountCreatedBlock("", "K", true),
            "\n" + dashes + "                      I M P O R T A N T                           \n" + dashes +
                "               Server Query Admin Account created                 \n" +
                "         loginname= \"serveradmin\", password set by the setting serveradmin_password\n" +
                "         apikey= \"K\"\n" + dashes + "\n");
  EXPECT_EQ(adminAccountUpdatedBlock("K"),
            "\n" + dashes + "                      I M P O R T A N T                           \n" + dashes +
                "               Server Query Admin Account updated                 \n" + "         apikey= \"K\"\n" +
                dashes + "\n");
}

// A made password is shown once; one the administrator gave is stored and
// named, but its text is never written out again.
TEST_F(ServerAdminAccountTest, FreshDatabaseMakesAndShowsTheCredentialsOnce) {
  // The field stored is the clear text whose hash must end up in the login, and shown is what the
  // block and the singleton may reveal. For a given password these differ: "s3cret" is stored, and
  // nothing is shown.
  struct Case {
    bool given;
    std::string value, stored, shown;
  } cases[] = {{false, "", "Ab+9xY2q", "Ab+9xY2q"}, {true, "s3cret", "s3cret", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both cases share one test and one database. Without this delete and the new singleton, the
    // second case would find the first one's key and the count of one below would fail.
    exec("DELETE FROM api_keys");
    MultiPurposeSingleton::destroyInstance();
    m_password.given = c.given;
    m_password.value = c.value;
    std::ostringstream err;
    createFirstServerAdmin(m_database, m_password, err);

    auto keys = storedKeys();
    ASSERT_EQ(keys.size(), 1u);
    const std::string& apiKey = MultiPurposeSingleton::instance().firstStartApiKey();
    // The table keeps just the hash, so the clear key from the singleton has to be hashed for the
    // comparison.
    EXPECT_EQ(keys[0].hash, hashApiKeyText(apiKey));
    EXPECT_EQ(keys[0].ownerClientDbId, 1u);
    EXPECT_EQ(err.str(), adminAccountCreatedBlock(c.shown, apiKey, c.given));
    EXPECT_EQ(err.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(MultiPurposeSingleton::instance().firstStartPassword(), c.shown);
    EXPECT_EQ(MultiPurposeSingleton::instance().firstStartPasswordFromSetting(), c.given);
    EXPECT_EQ(m_clients.logins[1], std::make_pair(std::string("serveradmin"), sha1Base64(c.stored)));
  }
}

TEST_F(ServerAdminAccountTest, ExistingDatabaseRemakesAMissingManageKeyOnly) {
  std::string firstKey;
  // Stores a valid manage key for client 1 first, so the check that follows has nothing to make or
  // to print.
  ASSERT_EQ(createServerAdminApiKey(1, firstKey), 0u);

  std::ostringstream quiet;
  checkServerAdmin(m_database, m_password, quiet);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(storedKeys().size(), 1u);
  EXPECT_EQ(MultiPurposeSingleton::instance().firstStartApiKey(), "");

  // Each of the three rows inserted next misses one condition: the first is for server 3 instead
  // of 0, the second has scope 2 instead of 4, and the third belongs to client 2 instead of 1.
  exec("DELETE FROM api_keys");
  // Keys that are not the administrator's manage key on every server don't count.
  exec(
      "INSERT INTO api_keys (server_id, api_key_hash, api_key_owner_dbid, api_key_scope, "
      "api_key_created_at, api_key_expires_at) VALUES (3, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', 1, 4, 0, 0), "
      "(0, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', 1, 2, 0, 0), "
      "(0, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', 2, 4, 0, 0)");
  std::ostringstream err;
  checkServerAdmin(m_database, m_password, err);
  const std::string& apiKey = MultiPurposeSingleton::instance().firstStartApiKey();
  EXPECT_EQ(err.str(), adminAccountUpdatedBlock(apiKey));
  EXPECT_EQ(MultiPurposeSingleton::instance().firstStartPassword(), "");
  // The three rows that don't count stay in the table, and the new key is the fourth.
  EXPECT_EQ(storedKeys().size(), 4u);
  EXPECT_TRUE(m_clients.logins.empty()) << "no password given: the login stays";
}

TEST_F(ServerAdminAccountTest, GivenPasswordOnAnExistingDatabaseIsStoredSilently) {
  std::string key;
  // With a valid key already there, a new password is the one thing left to update, and that alone
  // writes no block.
  ASSERT_EQ(createServerAdminApiKey(1, key), 0u);
  m_password.given = true;
  m_password.value = "newpass";
  dbtest::LogCapture capture;
  std::ostringstream err;
  checkServerAdmin(m_database, m_password, err);
  EXPECT_EQ(err.str(), "");
  // If no login had been stored, operator[] would add an empty entry and the comparison would fail
  // instead of crashing.
  EXPECT_EQ(m_clients.logins[1].second, sha1Base64("newpass"));
  EXPECT_EQ(capture.count("updated server query admin password", LOG_INFO), 1u);
  EXPECT_EQ(MultiPurposeSingleton::instance().firstStartPassword(), "");
}

TEST_F(ServerAdminAccountTest, WithoutTheServerAdminClientOnlyAWarning) {
  // findClientByUid now returns nullopt. The check must then give up before it touches keys or
  // logins, even though a password was given.
  m_clients.uniqueIds.clear();
  m_password.given = true;
  m_password.value = "ignored";
  dbtest::LogCapture capture;
  std::ostringstream err;
  checkServerAdmin(m_database, m_password, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_TRUE(m_clients.logins.empty());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, LOG_WARNING);
  // rfind with position 0 can match only at the start, so a result of 0 means that the line begins
  // with this text.
  EXPECT_EQ(
      capture.lines()[0].text.rfind("Could not find an account which has the 'client unique id' of 'serveradmin'", 0),
      0u);
}

TEST_F(ServerAdminAccountTest, LoginThatCannotBeStoredEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 doesn't end the test
  // binary. The empty pattern accepts whatever is written to standard error.
  m_database.updateClientLoginInfo = [](uint64_t, const std::string&, const std::string&) {
    return uint32_t{ERROR_database_error};
  };
  std::ostringstream err;
  EXPECT_EXIT(createFirstServerAdmin(m_database, m_password, err), ::testing::ExitedWithCode(1), "");
}

}  // namespace
