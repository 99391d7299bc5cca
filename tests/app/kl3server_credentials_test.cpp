// End-to-end: the ServerQuery administrator's credentials over several starts
// of the real kl3server on one SQLite database.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "crypto/native_base64.h"
#include "server/apikeys/api_key_generator.h"
#include "query_line.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// Drives several starts in one folder shared through the fixture, so what one start leaves in the
// database decides what the next one prints. The expected announcements are literal blocks with
// "@@" where a generated value stands; blockPattern turns them into regular expressions, and the
// captured values are compared with the summary, the stored hash and the logs. The steps of the
// test depend on their order, since each builds on the keys and tables the earlier ones left.
const char* const kCreatedBlock =
    "\n------------------------------------------------------------------\n"
    "                      I M P O R T A N T                           \n"
    "------------------------------------------------------------------\n"
    "               Server Query Admin Account created                 \n"
    "         loginname= \"serveradmin\", password= \"@@\"\n"
    "         apikey= \"@@\"\n"
    "------------------------------------------------------------------\n\n";

// A password the administrator gave is named, never repeated.
const char* const kCreatedWithGivenPasswordBlock =
    "\n------------------------------------------------------------------\n"
    "                      I M P O R T A N T                           \n"
    "------------------------------------------------------------------\n"
    "               Server Query Admin Account created                 \n"
    "         loginname= \"serveradmin\", password set by the setting serveradmin_password\n"
    "         apikey= \"@@\"\n"
    "------------------------------------------------------------------\n\n";

const char* const kUpdatedBlock =
    "\n------------------------------------------------------------------\n"
    "                      I M P O R T A N T                           \n"
    "------------------------------------------------------------------\n"
    "               Server Query Admin Account updated                 \n"
    "         apikey= \"@@\"\n"
    "------------------------------------------------------------------\n\n";

// The block as a pattern: literal text, each "@@" a captured value.
std::regex blockPattern(const std::string& block) {
  // These characters are operators in a regular expression. In the replacement, $& stands for the
  // matched character, so each one gets a backslash in front: a.b becomes a\.b.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  size_t start = 0;
  // Escapes the text before each marker and appends a group that ends at the next quote, so a
  // value cannot run past its closing quote: apikey= "@@" becomes apikey= "([^"]*)". Groups count
  // from 1 in the order of the markers.
  for (size_t at; (at = block.find("@@", start)) != std::string::npos; start = at + 2)
    pattern += std::regex_replace(block.substr(start, at - start), special, R"(\$&)") + "([^\"]*)";
  // The rest after the last marker, or the whole block when it has none.
  pattern += std::regex_replace(block.substr(start), special, R"(\$&)");
  return std::regex(pattern);
}

class CredentialsTest : public ::testing::Test {
 protected:
  // Starts, waits until running, stops with SIGTERM; returns standard error.
  std::string runOnce(const std::vector<std::string>& args) {
    ServerProcess server(m_dir.path(), args);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this one
    // returns text.
    EXPECT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    return server.err();
  }
  std::string allLogs() { return serverLogs(m_dir.path()); }
  std::string storedHashes() { return sqliteQuery(m_dir.path(), "SELECT api_key_hash FROM api_keys;"); }

  TempDir m_dir;
};

// Gives the text expected in the column api_key_hash, so that a printed key can be compared with
// what was stored.
std::string hashText(const std::string& key) {
  ApiKeyHash hash = hashApiKeyText(key);
  return nativeBase64Encode(hash.data(), hash.size());
}

TEST_F(CredentialsTest, LifeCycleOverSeveralStarts) {
  const std::regex created = blockPattern(kCreatedBlock);
  const std::regex updated = blockPattern(kUpdatedBlock);
  // Holds iterators into the searched string, so values needed later are copied out before err is
  // assigned again.
  std::smatch match;

  // First start on an empty database: the block, then the summary.
  std::string err = runOnce({});
  ASSERT_TRUE(std::regex_search(err, match, created)) << err;
  const std::string password = match[1], key = match[2];
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9+]{8}"))) << password;
  EXPECT_TRUE(std::regex_match(key, std::regex("BA[A-Za-z0-9_-]{38}"))) << key;
  const size_t summary = err.find("Server Query Admin Account created with this login data:");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_GT(summary, static_cast<size_t>(match.position(0)));
  // Searching from the summary onwards keeps the block above it from satisfying the check.
  EXPECT_NE(err.find("Password:   " + password + "\n", summary), std::string::npos);
  EXPECT_NE(err.find("Api-Key:    " + key + "\n", summary), std::string::npos);
  // Each row of the answer ends in a line break, so equality also proves that exactly one key is
  // stored.
  EXPECT_EQ(storedHashes(), hashText(key) + "\n") << "only the hash of the key is stored";
  EXPECT_EQ(allLogs().find(key), std::string::npos);
  EXPECT_EQ(allLogs().find(password), std::string::npos);

  // Second start: nothing to show.
  err = runOnce({});
  // Both kinds of block carry this heading, so its absence rules out "created" and "updated"
  // alike.
  EXPECT_EQ(err.find("I M P O R T A N T"), std::string::npos) << err;
  EXPECT_EQ(err.find("login data"), std::string::npos);

  // A password given on an existing database is stored silently.
  err = runOnce({"serveradmin_password=s3cret"});
  EXPECT_EQ(err.find("I M P O R T A N T"), std::string::npos) << err;
  // Standard error stays quiet about the change, so the log has to show that the password was
  // taken.
  EXPECT_NE(allLogs().find("|INFO    |ServerLibPriv |   |updated server query admin password"), std::string::npos);

  // Without the manage key the next start makes one and says so.
  sqliteQuery(m_dir.path(), "DELETE FROM api_keys;");
  // Only the key was deleted, so the block says "updated" and shows no password. The setting holds
  // back the summary, not the block.
  err = runOnce({"no_password_dialog=1"});
  ASSERT_TRUE(std::regex_search(err, match, updated)) << err;
  const std::string newKey = match[1];
  EXPECT_TRUE(std::regex_match(newKey, std::regex("BA[A-Za-z0-9_-]{38}")));
  EXPECT_NE(newKey, key);
  EXPECT_EQ(err.find("login data"), std::string::npos) << "summary suppressed";
  EXPECT_EQ(storedHashes(), hashText(newKey) + "\n");

  // A cleared database starts over, with the given password: it works, and
  // its text appears nowhere the start wrote to.
  std::string out;
  {
    // runOnce would stop the process before a login could be tried, so this start is driven by
    // hand and its output is copied out before the scope ends.
    ServerProcess server(m_dir.path(), {"clear_database=1", "serveradmin_password=s3cret"});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    QueryLine query(server.queryPort());
    EXPECT_EQ(query.command("login serveradmin s3cret"), "error id=0 msg=ok\n\r");
    EXPECT_EQ(server.stopWith(SIGTERM), 0);
    err = server.err();
    out = server.out();
  }
  ASSERT_TRUE(std::regex_search(err, match, blockPattern(kCreatedWithGivenPasswordBlock))) << err;
  // The wipe is announced on standard error and in the log before it happens.
  const std::string wipe = "|WARNING |ServerLibPriv |   |Server() clear_database is set: every table of the database";
  const size_t announced = err.find(wipe);
  ASSERT_NE(announced, std::string::npos) << err;
  EXPECT_LT(announced, static_cast<size_t>(match.position(0)));
  const std::string logs = allLogs();
  ASSERT_NE(logs.find(wipe), std::string::npos);
  EXPECT_LT(logs.find(wipe), logs.find("db_CreateTables() tables dropped"));
  EXPECT_NE(match[1], newKey);
  // The row of newKey must be gone with the wipe; a leftover would add a second line.
  EXPECT_EQ(storedHashes(), hashText(match[1]) + "\n");
  EXPECT_NE(err.find("    Password:   (set by the setting serveradmin_password)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("    Api-Key:    " + match[1].str() + "\n"), std::string::npos) << err;
  for (const std::string& written : {err, out, allLogs()})
    EXPECT_EQ(written.find("s3cret"), std::string::npos) << written;
}

}  // namespace
