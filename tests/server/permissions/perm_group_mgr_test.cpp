// Group stores on a real plug-in: memory answers, the database follows.

#include "server/permissions/perm_group_mgr.h"

#include "common/ids/permission_ids.h"
#include "server/database/client_statements.h"
#include "server/database/database_transaction.h"
#include "server/permissions/permission_statements.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

constexpr uint64_t kServer = 4;

int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

// The two stores share one server id and one database; the boolean picks server groups (true) or
// channel groups (false). Tests change groups through a store, then compare what it answers with
// what plain SQL finds in the tables.
class GroupStore : public OpenSchemaDatabase {
 protected:
  // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. If adding
  // fails, the test is marked failed and goes on with whatever id the call left, 0 if it set none.
  uint64_t newGroup(PermGroupMgr& mgr, const std::string& name) {
    uint64_t gid = 0;
    EXPECT_EQ(mgr.addGroup(name, GroupType::Regular, gid, true), 0u);
    return gid;
  }

  // The sort makes the result independent of the order in which a backend returns rows. id1 is the
  // client and id2 the channel, which is 0 for server groups.
  Rows memberRows(const std::string& table) {
    return rows("SELECT group_id, id1, id2 FROM " + table + " WHERE server_id = 4 ORDER BY group_id, id1, id2;");
  }

  PermGroupMgr server{kServer, true};
  PermGroupMgr channel{kServer, false};
};

TEST_P(GroupStore, NamesAndTypesAreChecked) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\xc3\xa4";  // 30 code points, 60 bytes
  struct Case {
    std::string name;
    int32_t type;
    bool serverGroups;
    uint32_t code;
  };
  // The length limit counts code points, not bytes: 30 two-byte letters pass, and one more letter
  // makes 31 and fails. "bad\xc3" ends in a UTF-8 lead byte with nothing after it, hence the
  // conversion error. Type 2 is accepted for server groups only, and type 3 by neither store.
  const Case cases[] = {
      {thirty, 1, true, ERROR_ok},
      {thirty + "a", 1, true, ERROR_invalid_parameter_size},
      {"", 1, true, ERROR_invalid_parameter_size},
      {"bad\xc3", 1, true, ERROR_convert_error},
      {"Query", 2, true, ERROR_ok},
      {"Query", 2, false, ERROR_invalid_parameter},
      {"Three", 3, true, ERROR_invalid_parameter},
      {"Three", 3, false, ERROR_invalid_parameter},
  };
  for (const Case& c : cases) {
    uint64_t gid = 0;
    EXPECT_EQ((c.serverGroups ? server : channel).addGroup(c.name, groupTypeOf(c.type), gid, true), c.code)
        << c.name << " " << c.type;
  }
  // Refused names must leave no row behind, so just the two accepted server groups appear.
  EXPECT_EQ(rows("SELECT name FROM groups_server WHERE server_id = 4 ORDER BY group_id;"), (Rows{{thirty}, {"Query"}}));
}

TEST_P(GroupStore, NamesAreUniquePerServerAndKind) {
  // Templates live in a store of their own under server id 0.
  PermGroupMgr templates(0, true);
  uint64_t gid = 0;
  const uint64_t admin = newGroup(server, "Admin");
  const uint64_t other = newGroup(server, "Other");
  EXPECT_EQ(server.addGroup("Admin", GroupType::Regular, gid, true), ERROR_database_duplicate_entry);
  EXPECT_EQ(server.renameGroup(other, "Admin"), ERROR_database_duplicate_entry);
  // A refused rename leaves the old name in memory.
  EXPECT_EQ(server.getGroupName(other), "Other");
  // Server and channel groups are separate name spaces, even on the same server.
  EXPECT_EQ(channel.addGroup("Admin", GroupType::Regular, gid, true), 0u);
  EXPECT_EQ(templates.addGroup("Admin", GroupType::Template, gid, true), 0u);  // a template may share it
  EXPECT_EQ(server.renameGroup(admin, "Boss"), 0u);
  EXPECT_EQ(server.getGroupName(admin), "Boss");
  EXPECT_EQ(server.renameGroup(999, "X"), ERROR_invalid_group_id);
}

TEST_P(GroupStore, PermissionsWriteThrough) {
  const uint64_t gid = newGroup(server, "Admin");
  const uint64_t bare = newGroup(server, "Bare");
  const int32_t talk = perm("b_client_request_talker");
  const int32_t grant = perm("i_needed_modify_power_client_request_talker");
  // The group exists, yet the delete reports an unknown group, because this store answers so for a
  // group that has had no permission. Once a group has one, a missing permission gives
  // ERROR_database_no_modifications instead, as checked further down.
  EXPECT_EQ(server.deletePerm(bare, talk), ERROR_invalid_group_id);  // never had one
  EXPECT_EQ(server.addPerm(99, talk, 1, {}, true), ERROR_invalid_group_id);
  ASSERT_EQ(server.addPerm(gid, talk, 1, {}, true), 0u);
  ASSERT_EQ(server.addPerm(gid, grant, 75, {.negated = true, .skip = true}, true), 0u);
  ASSERT_EQ(server.addPerm(gid, talk, 5, {.negated = true}, true), 0u);  // replaces
  EXPECT_EQ(server.getPermValue(gid, talk), 5);
  EXPECT_TRUE(server.hasPermSetTo(gid, talk, 5, {.negated = true}));
  // The flags are part of the comparison: value 5 matches, but the stored entry is negated.
  EXPECT_FALSE(server.hasPermSetTo(gid, talk, 5, {}));
  EXPECT_TRUE(server.hasPerm(gid, grant));
  EXPECT_EQ(rows("SELECT perm_id, perm_value, perm_negated, perm_skip FROM perm_server_group "
                 "WHERE server_id = 4 ORDER BY perm_id;"),
            (Rows{{"b_client_request_talker", "5", "1", "0"},
                  {"i_needed_modify_power_client_request_talker", "75", "1", "1"}}));

  EXPECT_EQ(server.deletePerm(gid, perm("b_client_ignore_sticky")), ERROR_database_no_modifications);
  EXPECT_EQ(server.deletePerm(gid, talk), 0u);
  // A permission that is not set reads as 0, so the value alone can't tell "unset" from "set to
  // 0"; hasPerm can.
  EXPECT_EQ(server.getPermValue(gid, talk), 0);

  std::vector<PermGroupMgr::CollectedValues> lists;
  // Fills one list for each permission asked for, in the order asked, with an entry per group that
  // has it. An unset permission still gets its empty list, so positions keep matching the request.
  server.collectPermissions({talk, grant, perm("b_client_ignore_sticky")}, {gid, bare}, lists);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists[0].empty());
  // The second number packs the flags: negated and skip together give 3. The group without
  // permissions adds nothing.
  EXPECT_EQ(lists[1], (PermGroupMgr::CollectedValues{{75, 3u}}));
  EXPECT_TRUE(lists[2].empty());
}

TEST_P(GroupStore, Memberships) {
  uint64_t client = 0;
  // By default addMember checks that the client exists, so a real row is needed here; the unknown
  // client 777 is refused below.
  ASSERT_EQ(dbInsertClient(kServer, client, "uid-a", "A"), 0u);
  const uint64_t first = newGroup(server, "First");
  const uint64_t second = newGroup(server, "Second");
  EXPECT_EQ(server.addMember(kServer, 0, first, client), 0u);
  EXPECT_EQ(server.addMember(kServer, 0, first, client), ERROR_duplicate_entry);
  EXPECT_EQ(server.addMember(kServer, 0, second, client), 0u);
  EXPECT_EQ(server.addMember(kServer, 0, second, 777), ERROR_invalid_clientid);
  std::set<uint64_t> held;
  server.getClientGroups(0, client, held);
  EXPECT_EQ(held, (std::set<uint64_t>{first, second}));

  const uint64_t cg = newGroup(channel, "Op");
  EXPECT_EQ(channel.addMember(kServer, 12, cg, client, {.checkClient = false}), 0u);
  // A channel without members counts as nothing to do and returns success, unlike a client missing
  // from a channel that has some.
  EXPECT_EQ(channel.removeMember(13, cg, client, false), 0u);  // no entry for the channel
  // For the same missing client the last argument decides the error code: an invalid client with
  // false, an empty result with true.
  EXPECT_EQ(channel.removeMember(12, cg, 555, false), ERROR_invalid_clientid);
  EXPECT_EQ(channel.removeMember(12, cg, 555, true), ERROR_empty_result_set);
  EXPECT_EQ(channel.removeMember(12, cg, client, true), 0u);
  EXPECT_TRUE(memberRows(perm_table::kChannelGroupMembers).empty());

  // Only the permanent group's row goes through the database.
  ASSERT_EQ(server.addPerm(first, perm("b_group_is_permanent"), 1, {}, true), 0u);
  // Memory loses both memberships, but the second group's row stays in the table because that
  // group lacks the permanent permission.
  EXPECT_EQ(server.removeClient(client), 0u);
  held.clear();
  server.getClientGroups(0, client, held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(memberRows(perm_table::kServerGroupMembers), (Rows{{std::to_string(second), std::to_string(client), "0"}}));
}

TEST_P(GroupStore, DeletingAGroupWithMembers) {
  const uint64_t gid = newGroup(server, "Full");
  // Gives the group a permission row, so the count at the end shows that deletion clears
  // permissions as well as members.
  ASSERT_EQ(server.addPerm(gid, perm("b_client_ignore_sticky"), 1, {}, true), 0u);
  ASSERT_EQ(server.addMember(kServer, 0, gid, 20, {.checkClient = false}), 0u);
  ASSERT_EQ(server.addMember(kServer, 0, gid, 21, {.checkClient = false}), 0u);
  // Without the force argument a group with members is refused before anything changes: the group
  // and both rows must still be there.
  EXPECT_EQ(server.deleteGroup(gid, false), ERROR_group_is_not_empty);
  EXPECT_TRUE(server.hasGroup(gid));
  EXPECT_EQ(memberRows(perm_table::kServerGroupMembers).size(), 2u);
  EXPECT_EQ(server.deleteGroup(gid, true), 0u);
  EXPECT_FALSE(server.hasGroup(gid));
  // Asking for the type of a missing group is no error; it yields Unknown.
  EXPECT_EQ(server.getGroupType(gid), GroupType::Unknown);
  EXPECT_TRUE(memberRows(perm_table::kServerGroupMembers).empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_server_group WHERE server_id = 4;"), (Rows{{"0"}}));
  EXPECT_EQ(server.deleteGroup(gid, true), ERROR_invalid_group_id);
}

// Each change is one step of a caller's larger transaction as well: when
// that rolls back, memory goes back with the database.
TEST_P(GroupStore, ChangesInsideARolledBackTransactionLeaveMemoryAsItWas) {
  const int32_t talk = perm("i_client_talk_power");
  const uint64_t kept = newGroup(server, "Kept");
  const uint64_t other = newGroup(server, "Other");
  ASSERT_EQ(server.addPerm(kept, talk, 75, {}, true), 0u);
  ASSERT_EQ(server.addMember(kServer, 0, kept, 20, {.checkClient = false}), 0u);
  // Snapshots taken before the transaction, compared with the tables again after the rollback.
  const Rows permsBefore = rows("SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;");
  const Rows membersBefore = memberRows(perm_table::kServerGroupMembers);
  {
    // No commit follows, so leaving this block rolls everything back.
    DatabaseTransaction transaction(*db);
    // The steps build on each other: "Other" gains a permission, a member and a new name before it
    // is deleted. Undoing them has to bring the group back and also strip those three changes,
    // which works only if later steps are undone before earlier ones.
    ASSERT_EQ(server.addPerm(kept, talk, 99, {}, true), 0u);
    ASSERT_EQ(server.addPerm(other, talk, 10, {}, true), 0u);
    ASSERT_EQ(server.removeMember(0, kept, 20, true), 0u);
    ASSERT_EQ(server.addMember(kServer, 0, other, 21, {.checkClient = false}), 0u);
    ASSERT_EQ(server.renameGroup(other, "Renamed"), 0u);
    uint64_t added = 0;
    ASSERT_EQ(server.addGroup("Added", GroupType::Regular, added, true), 0u);
    ASSERT_EQ(server.deleteGroup(other, true), 0u);
    // Inside the transaction memory already shows the change; it does not wait for a commit.
    EXPECT_FALSE(server.hasGroup(other));
  }
  EXPECT_EQ(server.getPermValue(kept, talk), 75);
  EXPECT_FALSE(server.hasPerm(other, talk));
  EXPECT_EQ(server.getGroupName(other), "Other");
  std::map<uint64_t, std::string> names;
  server.listGroups(names);
  // The group added inside the block is gone and the rename is undone.
  EXPECT_EQ(names, (std::map<uint64_t, std::string>{{kept, "Kept"}, {other, "Other"}}));
  std::vector<std::pair<uint64_t, uint64_t>> members;
  ASSERT_EQ(server.getMembers(kept, members), 0u);
  EXPECT_EQ(members, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 20}}));
  members.clear();
  // The call still succeeds for a group with no members, which shows that the group itself is
  // back.
  ASSERT_EQ(server.getMembers(other, members), 0u);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(rows("SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;"), permsBefore);
  EXPECT_EQ(memberRows(perm_table::kServerGroupMembers), membersBefore);
}

TEST_P(GroupStore, MembershipsMoveOutOfTheDatabase) {
  const uint64_t gid = newGroup(channel, "Temp");
  // These memberships start in memory only, with no rows in the table.
  for (uint64_t cldbid : {20, 21, 22})
    ASSERT_EQ(channel.addMember(kServer, 7, gid, cldbid, {.writeToDatabase = false, .checkClient = false}), 0u);
  // With true, the members held in memory are written out, giving three rows.
  ASSERT_EQ(channel.updateGroupDataBaseRecords(gid, true, {}), 0u);
  EXPECT_EQ(memberRows(perm_table::kChannelGroupMembers).size(), 3u);
  // With false, all rows of the group are deleted, and memory keeps just the clients in the set:
  // 21 stays, 20 and 22 are dropped.
  ASSERT_EQ(channel.updateGroupDataBaseRecords(gid, false, {21}), 0u);
  EXPECT_TRUE(memberRows(perm_table::kChannelGroupMembers).empty());
  std::vector<std::pair<uint64_t, uint64_t>> members;
  ASSERT_EQ(channel.getMembers(gid, members), 0u);
  // Members are listed as channel, then client, the reverse of id1 and id2 in the table.
  EXPECT_EQ(members, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 21}}));
}

TEST_P(GroupStore, CopyGroupWritesOnlyTheDatabase) {
  PermGroupMgr templates(0, true);
  uint64_t tmpl = 0;
  ASSERT_EQ(templates.addGroup("Tmpl", GroupType::Template, tmpl, true), 0u);
  ASSERT_EQ(templates.addPerm(tmpl, perm("b_client_ignore_sticky"), 1, {.skip = true}, true), 0u);
  uint64_t copy = 0;
  // The 0 before the name asks for a new group, whose id comes back in the last argument. A
  // nonzero id there names an existing target, so 999 is refused below.
  ASSERT_EQ(templates.copyGroup(kServer, tmpl, GroupType::Regular, 0, "Copy", copy), 0u);
  EXPECT_NE(copy, 0u);
  // The copy belongs to server 4, and the store that made it does not take it into its own memory.
  EXPECT_FALSE(templates.hasGroup(copy));
  EXPECT_EQ(rows("SELECT server_id, id1, perm_id, perm_skip FROM perm_server_group WHERE "
                 "server_id = 4;"),
            (Rows{{"4", std::to_string(copy), "b_client_ignore_sticky", "1"}}));
  EXPECT_EQ(templates.copyGroup(kServer, 999, GroupType::Regular, 0, "Copy2", copy), ERROR_invalid_group_id);
  EXPECT_EQ(templates.copyGroup(0, tmpl, GroupType::Regular, 999, "Copy3", copy), ERROR_invalid_group_id);
}

TEST_P(GroupStore, LoadingKeepsFirstRowsAndRepairsTheDatabase) {
  const int32_t sticky = perm("b_client_ignore_sticky");
  // The rows as the loader hands them; the database holds what the earlier
  // writer left, one row of each.
  ASSERT_EQ(dbInsertPermissionById(perm_table::kServerGroupPerms, kServer, 10, 0, sticky, 1, {}), 0u);
  ASSERT_EQ(exec("INSERT INTO group_channel_to_client (server_id, group_id, id1, id2) VALUES "
                 "(4, 20, 5, 9), (4, 20, 5, 9), (4, 21, 6, 9), (4, 22, 6, 9);"),
            0u);
  GroupLoadData data;
  // A repeated group id is merged: the name stays that of the first row, while the type is taken
  // from the second.
  data.serverGroups = {{10, GroupType::Regular, "Ten"}, {10, GroupType::Query, "Ten again"}};
  data.serverGroupPerms = {
      {10, {sticky, 1, false, false}}, {10, {sticky, 7, true, false}}, {11, {-1, 3, false, false}}};
  data.channelGroups = {{20, GroupType::Regular, "A"}, {21, GroupType::Regular, "B"}, {22, GroupType::Regular, "C"}};
  // Members are group, client, channel. Client 5 appears twice in the same group, client 6 has two
  // groups in channel 9 although one is allowed per channel, and group 30 is not among the loaded
  // groups.
  data.channelGroupMembers = {{20, 5, 9}, {20, 5, 9}, {21, 6, 9}, {22, 6, 9}, {30, 6, 9}};

  ASSERT_EQ(server.loadGroups(data, 0), 0u);
  EXPECT_EQ(server.getGroupName(10), "Ten");
  EXPECT_EQ(server.getGroupType(10), GroupType::Query);
  EXPECT_EQ(server.getPermValue(10, sticky), 1);  // memory: the first row
  EXPECT_EQ(rows("SELECT perm_value, perm_negated FROM perm_server_group WHERE id1 = 10;"),
            (Rows{{"7", "1"}}));  // database: the last
  EXPECT_EQ(log.count("permsid: (" + std::to_string(sticky) + "), double assigned to sgid: 10, removing!", LOG_WARNING),
            1u);
  const PermGroupMgr::PermissionMap* perms = nullptr;
  // Group 11 is not in the group list and its one permission has an invalid id, so nothing is kept
  // for it.
  EXPECT_EQ(server.getGroupPerms(11, perms), ERROR_invalid_group_id);
  // A store loads once; a second load is refused, and later changes come in through reloadGroup.
  EXPECT_EQ(server.loadGroups(data, 0), ERROR_invalid_parameter);

  // The same data serves both stores, each taking the half for its own kind.
  ASSERT_EQ(channel.loadGroups(data, 0), 0u);
  std::set<uint64_t> held;
  channel.getClientGroups(9, 6, held);
  // The first group wins: 21 is kept for client 6, and 22 is dropped from memory and from the
  // table.
  EXPECT_EQ(held, (std::set<uint64_t>{21}));
  EXPECT_EQ(log.count("cldbid: 6, assigned to unknown gid: 30, ignoring!", LOG_WARNING), 1u);
  // Four rows shrink to two: the repeated row is reduced to one and the row for group 22 is gone.
  EXPECT_EQ(memberRows(perm_table::kChannelGroupMembers), (Rows{{"20", "5", "9"}, {"21", "6", "9"}}));
}

TEST_P(GroupStore, ReloadReplacesOneGroup) {
  GroupLoadData data;
  data.serverGroups = {{10, GroupType::Regular, "Ten"}, {11, GroupType::Regular, "Eleven"}};
  data.serverGroupMembers = {{10, 5, 0}, {11, 5, 0}};
  ASSERT_EQ(server.loadGroups(data, 0), 0u);
  data.serverGroups[0].name = "Ten new";
  // Group 10 swaps client 5 for client 6, while group 11's row is unchanged and present again.
  data.serverGroupMembers = {{11, 5, 0}, {10, 6, 0}};
  ASSERT_EQ(server.reloadGroup(data, 10), 0u);
  EXPECT_EQ(server.getGroupName(10), "Ten new");
  std::vector<std::pair<uint64_t, uint64_t>> members;
  ASSERT_EQ(server.getMembers(10, members), 0u);
  // The reload replaces the member list instead of adding to it, so client 5 is gone.
  EXPECT_EQ(members, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 6}}));
  members.clear();
  ASSERT_EQ(server.getMembers(11, members), 0u);
  // Group 11's row was in the data again, but the reload takes in group 10 alone, so its member is
  // neither lost nor doubled.
  EXPECT_EQ(members.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, GroupStore, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
