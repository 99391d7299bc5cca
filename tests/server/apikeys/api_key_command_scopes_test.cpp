/*
 * Checks the table that says which key scopes may run which command. One test counts the table's
 * entries by scope set, one runs whole command lines through the known and allowed lookups, and
 * one covers the helpers that cut out the command word and name a scope. They share no state and
 * need no database.
 */
#include "server/apikeys/api_key_command_scopes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

TEST(ApiKeyCommandScopes, TableHoldsEachCommandOnceWithNestedSets) {
  const auto& list = apiKeyCommandScopeList();
  std::map<uint32_t, int> perSet;
  std::set<std::string> names;
  for (const auto& entry : list) {
    EXPECT_TRUE(names.insert(entry.command).second) << "twice: " << entry.command;
    ++perSet[entry.scopes];
  }
  EXPECT_EQ(list.size(), 138u);
  EXPECT_EQ(apiKeyCommandScopes().size(), 138u);
  // Bit n stands for scope n, so read is 2, write is 4 and manage is 16; a command open to all
  // three holds 22.
  const uint32_t r = 1u << 1, w = 1u << 2, m = 1u << 4;
  // The counts add up to the 138 entries (42 + 39 + 41 + 16), so no other combination exists: what
  // read may run, write and manage may run too.
  EXPECT_EQ(perSet[r | w | m], 42);
  EXPECT_EQ(perSet[w | m], 39);
  EXPECT_EQ(perSet[m], 41);
  EXPECT_EQ(perSet[0], 16);
  EXPECT_EQ(perSet.size(), 4u);
}

// known depends on the command word alone, allowed on the scope as well; "login" is known, yet
// refused even to manage.
struct ScopeCase {
  const char* line;
  int32_t scope;
  bool known;
  bool allowed;
};

TEST(ApiKeyCommandScopes, KnownAndAllowedByCommandWordAndScope) {
  // A scope is one number and not a mask, so 3 does not count as read plus write. 40 and -1 are no
  // valid shift counts for a 32-bit set and must be refused before any shift; 31 is the largest
  // valid one.
  const ScopeCase cases[] = {
      {"serverlist", 1, true, false},
      {"serverlist", 2, true, false},
      {"serverlist", 4, true, true},
      {"clientlist", 1, true, true},
      {"clientmove clid=1 cid=2", 1, true, false},
      {"clientmove clid=1 cid=2", 2, true, true},
      {"servergroupadd name=x", 2, true, false},
      {"servergroupadd name=x", 4, true, true},
      {"  clientlist -uid", 1, true, true},
      {"clientlist|clid=1", 1, false, false},  // only a blank ends the word
      {"\tclientlist", 1, false, false},
      {"login serveradmin pw", 4, true, false},
      {"use 1", 4, true, false},
      {"ftinitupload", 4, true, false},
      {"ClientList", 4, false, false},
      {"integrationlist", 4, false, false},
      {"clientmute clid=1", 4, false, false},
      {"", 4, false, false},
      {"   ", 4, false, false},
      {"clientlist", 3, true, false},
      {"clientlist", 40, true, false},
      {"clientlist", 0, true, false},
      {"clientlist", -1, true, false},
      {"version", 31, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line '") + c.line + "' scope " + std::to_string(c.scope));
    EXPECT_EQ(apiKeyCommandKnown(c.line), c.known);
    EXPECT_EQ(apiKeyCommandAllowed(c.line, c.scope), c.allowed);
  }
}

TEST(ApiKeyCommandScopes, CommandWordAndScopeNames) {
  EXPECT_EQ(apiKeyCommandWord("  clientlist -uid"), "clientlist");
  EXPECT_EQ(apiKeyCommandWord("whoami"), "whoami");
  EXPECT_EQ(apiKeyCommandWord(""), "");
  EXPECT_EQ(apiKeyScopeName(1), "read");
  EXPECT_EQ(apiKeyScopeName(2), "write");
  EXPECT_EQ(apiKeyScopeName(4), "manage");
  for (int32_t s : {0, 3, 5, 8, -1}) EXPECT_EQ(apiKeyScopeName(s), "invalid");
}

}  // namespace
