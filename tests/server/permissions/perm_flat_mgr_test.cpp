// Flat permission tables on a real plug-in.

#include "server/permissions/perm_flat_mgr.h"

#include "common/ids/permission_ids.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

// Narrowed to the signed type that the items and lookups here take; the loading test uses -1 as an
// id that belongs to no permission.
int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

// Both stores serve server 4 and differ only in their kind. The test framework builds a new
// fixture for each test and backend, so neither store carries entries over from an earlier test.
class FlatTables : public OpenSchemaDatabase {
 protected:
  PermFlatMgr clients{4, PermFlatMgr::Kind::client};
  PermFlatMgr channelClients{4, PermFlatMgr::Kind::channelClient};
};

TEST_P(FlatTables, SetReplaceListAndRemove) {
  const int32_t sticky = perm("b_client_ignore_sticky");
  const int32_t grant = perm("i_needed_modify_power_client_ignore_sticky");
  const int32_t talk = perm("b_client_request_talker");
  EXPECT_TRUE(clients.listPerms(9).empty());
  // The grant goes in first although the listing must put it last, so a listing in order of
  // insertion would fail the comparison.
  ASSERT_EQ(clients.addClientPerm(9, {grant, 75, false, false}), 0u);
  ASSERT_EQ(clients.addClientPerm(9, {talk, 1, false, false}), 0u);
  ASSERT_EQ(clients.addClientPerm(9, {sticky, 1, false, false}), 0u);
  // A value of 0 is stored like any other: the entry stays and takes on both flags, it is not
  // removed.
  ASSERT_EQ(clients.addClientPerm(9, {sticky, 0, true, true}), 0u);  // replaces
  ASSERT_EQ(clients.addClientPerm(10, {sticky, 1, false, false}), 0u);
  // Ascending permission id, the grant last.
  std::vector<PermissionItem> expected = {{sticky, 0, true, true}, {talk, 1, false, false}};
  // Which of the two names has the lower id is left open here, so the expected order is settled at
  // run time.
  if (talk < sticky) std::swap(expected[0], expected[1]);
  expected.push_back({grant, 75, false, false});
  EXPECT_EQ(clients.listPerms(9), expected);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_client WHERE id1 = 9 AND perm_id = "
                 "'b_client_ignore_sticky' AND perm_value = 0 AND perm_skip = 1;"),
            (Rows{{"1"}}));

  // Clears what the earlier calls logged, so the empty check covers just the refused delete.
  log.clear();
  EXPECT_EQ(clients.delClientPerm(9, perm("b_client_avatar_delete_other")), ERROR_invalid_permission_id);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(clients.delClientPerm(9, sticky), 0u);
  EXPECT_FALSE(clients.findPerm(9, sticky));
  // Client 10 holds the same permission, and the delete for client 9 must not reach it.
  EXPECT_TRUE(clients.findPerm(10, sticky));
}

TEST_P(FlatTables, ChannelClientPairsAreSeparateKeys) {
  const int32_t sticky = perm("b_client_ignore_sticky");
  ASSERT_EQ(channelClients.addChannelClientPerm(3, 20, {sticky, 1, false, false}), 0u);
  ASSERT_EQ(channelClients.addChannelClientPerm(3, 21, {sticky, 2, false, false}), 0u);
  ASSERT_EQ(channelClients.addChannelClientPerm(2, 22, {sticky, 2, false, false}), 0u);
  using Owners = std::vector<std::pair<uint64_t, uint64_t>>;
  // Pairs come back ordered by channel, then client: (2, 22) was added last but is listed first.
  EXPECT_EQ(channelClients.findOwners(sticky), (Owners{{2, 22}, {3, 20}, {3, 21}}));
  // The second argument filters on the value, so client 20 with value 1 drops out.
  EXPECT_EQ(channelClients.findOwners(sticky, 2), (Owners{{2, 22}, {3, 21}}));
  EXPECT_TRUE(channelClients.findOwners(sticky, 7).empty());
  EXPECT_TRUE(channelClients.findOwners(perm("b_client_request_talker")).empty());
  EXPECT_EQ(channelClients.delChannelClientPerm(2, 22, sticky), 0u);
  EXPECT_EQ(channelClients.delChannelClientPerm(3, 20, sticky), 0u);
  EXPECT_FALSE(channelClients.findChannelClientPerm(3, 20, sticky));
  EXPECT_EQ(channelClients.findChannelClientPerm(3, 21, sticky)->value, 2);
  EXPECT_EQ(rows("SELECT id1, id2, perm_value FROM perm_channel_clients WHERE server_id = 4;"),
            (Rows{{"3", "21", "2"}}));
}

TEST_P(FlatTables, LoadingKeepsTheFirstRowAndRepairsTheDatabase) {
  const int32_t sticky = perm("b_client_ignore_sticky");
  // Written through another store, so the database already has a row for the load to repair while
  // the loading store starts empty.
  ASSERT_EQ(clients.addClientPerm(9, {sticky, 1, false, false}), 0u);
  PermFlatMgr loaded(4, PermFlatMgr::Kind::client);
  // Just the first row may reach memory: the second repeats its key, the third has no valid
  // permission id, and the fourth differs in its leading field.
  const std::vector<FlatPermissionRow> rowsIn = {
      {1, 9, 0, {sticky, 1, false, false}},
      {1, 9, 0, {sticky, 5, true, false}},
      {1, 9, 0, {-1, 3, false, false}},
      {2, 9, 0, {perm("b_client_request_talker"), 1, false, false}},
  };
  ASSERT_EQ(loaded.loadClientPerms(rowsIn), 0u);
  EXPECT_EQ(loaded.listPerms(9), (std::vector<PermissionItem>{{sticky, 1, false, false}}));
  // Memory keeps the first row's 1, while the database ends with the repeated row's 5 and its
  // negated flag.
  EXPECT_EQ(rows("SELECT perm_value, perm_negated FROM perm_client WHERE id1 = 9;"), (Rows{{"5", "1"}}));
  EXPECT_EQ(log.count("permid: b_client_ignore_sticky(" + std::to_string(sticky) +
                          "), double assigned to id1: 9, id2: 0, table: perm_client, removing!",
                      LOG_WARNING),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, FlatTables, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
