// Group and permission statements on a real plug-in with the shipped scripts.

#include "server/permissions/permission_statements.h"

#include "common/ids/permission_ids.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

class PermissionStatements : public OpenSchemaDatabase {};

TEST_P(PermissionStatements, PermissionRowsByNameWithNoModificationAsError) {
  const uint32_t grant = getPermissionIdByName("i_needed_modify_power_client_permission_modify_power");
  // The grant form of a permission carries bit 0x8000 in its id; the check makes sure the test
  // really covers one. Both kinds are stored under their names.
  ASSERT_NE(grant & 0x8000u, 0u);
  const uint32_t base = getPermissionIdByName("b_client_use_reserved_slot");
  // Each row sets just one of the two flags, so columns mixed up in the insert would show in the
  // query below.
  ASSERT_EQ(dbInsertPermissionById(perm_table::kClientPerms, 7, 3, 0, grant, 75, {.negated = true}), 0u);
  ASSERT_EQ(dbInsertPermissionById(perm_table::kClientPerms, 7, 3, 0, base, -2, {.skip = true}), 0u);
  EXPECT_EQ(rows("SELECT perm_id, perm_value, perm_negated, perm_skip FROM perm_client "
                 "WHERE server_id = 7 ORDER BY perm_id;"),
            (Rows{{"b_client_use_reserved_slot", "-2", "0", "1"},
                  {"i_needed_modify_power_client_permission_modify_power", "75", "1", "0"}}));

  // A held permission is kept as it is: an interrupted upgrade writes it again.
  EXPECT_EQ(dbInsertPermissionById(perm_table::kClientPerms, 7, 3, 0, base, 9, {}), 0u);
  EXPECT_EQ(rows("SELECT perm_value FROM perm_client WHERE perm_id = 'b_client_use_reserved_slot';"), (Rows{{"-2"}}));

  // Each delete is done twice: the first removes a row, the second finds none and reports that.
  // Once the row of `base` is gone, the grant row is all that is left for the delete by group id.
  EXPECT_EQ(dbDeletePermissionById(perm_table::kClientPerms, 7, 3, 0, base), 0u);
  EXPECT_EQ(dbDeletePermissionById(perm_table::kClientPerms, 7, 3, 0, base), ERROR_database_no_modifications);
  EXPECT_EQ(dbDeletePermissionsByGroupId(perm_table::kClientPerms, 7, 3), 0u);
  EXPECT_EQ(dbDeletePermissionsByGroupId(perm_table::kClientPerms, 7, 3), ERROR_database_no_modifications);
  // 0x7000 names no permission, and rows are stored by name, so there is nothing to write.
  EXPECT_EQ(dbInsertPermissionById(perm_table::kClientPerms, 7, 3, 0, 0x7000, 1, {}), ERROR_invalid_permission_id);
}

TEST_P(PermissionStatements, OnlyTheFixedTablesAreAccepted) {
  uint64_t id = 0;
  log.clear();
  // SQL has no placeholders for table names, so the name becomes part of the statement's text and
  // has to be one of the known tables. `clients` does exist, but it is no permission table.
  EXPECT_EQ(dbInsertPermission("clients", 1, 1, 0, "b_x", 1, {}), ERROR_database_error);
  EXPECT_EQ(dbGetGroupIdByName("perm_client; DROP TABLE clients", 1, "x", id), ERROR_database_error);
  EXPECT_EQ(dbDeleteGroup(perm_table::kServerGroups, "servers", perm_table::kServerGroupMembers, 1),
            ERROR_database_error);
  // Had the second text above run as SQL, this table would be gone and the query would fail.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clients;"), (Rows{{"1"}}));
}

TEST_P(PermissionStatements, GroupNamesAreCheckedPerServerAndTable) {
  uint64_t first = 0, second = 0, other = 0, found = 0;
  ASSERT_EQ(dbInsertGroup(perm_table::kServerGroups, 4, "Team's", GroupType::Regular, first), 0u);
  ASSERT_EQ(dbInsertGroup(perm_table::kServerGroups, 4, "Other", GroupType::Regular, second), 0u);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  // A name has to be unique only within one table and one server: the same name on server 5 or
  // among the channel groups goes in. A refused insert leaves the output id at 0.
  EXPECT_EQ(dbInsertGroup(perm_table::kServerGroups, 4, "Team's", GroupType::Regular, other),
            ERROR_database_duplicate_entry);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(dbInsertGroup(perm_table::kServerGroups, 5, "Team's", GroupType::Regular, other), 0u);
  EXPECT_EQ(dbInsertGroup(perm_table::kChannelGroups, 4, "Team's", GroupType::Regular, other), 0u);

  EXPECT_EQ(dbGetGroupIdByName(perm_table::kServerGroups, 4, "Team's", found), 0u);
  EXPECT_EQ(found, first);
  // The same name again changes nothing: MariaDB counts that as no row.
  EXPECT_EQ(dbRenameGroup(perm_table::kServerGroups, 4, first, "Team's"), GetParam().unchangedUpdate);
  EXPECT_EQ(dbRenameGroup(perm_table::kServerGroups, 4, first, "Other"), ERROR_database_duplicate_entry);
  EXPECT_EQ(dbRenameGroup(perm_table::kServerGroups, 4, 9999, "Nobody"), ERROR_database_no_modifications);

  // A name held twice is not "found", so the insert goes ahead.
  ASSERT_EQ(exec("INSERT INTO groups_server (server_id, name, type) VALUES (4, 'Twice', 1), "
                 "(4, 'Twice', 1);"),
            0u);
  // `found` still holds the id from the lookup of "Team's". The call has to set it back to 0, and
  // its code is 0 although there are two matches.
  EXPECT_EQ(dbGetGroupIdByName(perm_table::kServerGroups, 4, "Twice", found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(dbInsertGroup(perm_table::kServerGroups, 4, "Twice", GroupType::Regular, other), 0u);
}

TEST_P(PermissionStatements, QuotesInNamesStayData) {
  uint64_t id = 0, found = 0;
  // As SQL, the OR part would match any group, and the backslash at the end would swallow a
  // closing quote where the database treats it as an escape character. The name has to be found
  // again exactly as written.
  const std::string name = "x' OR '1'='1\\";
  ASSERT_EQ(dbInsertGroup(perm_table::kServerGroups, 4, name, GroupType::Regular, id), 0u);
  EXPECT_EQ(dbGetGroupIdByName(perm_table::kServerGroups, 4, "Normal", found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(dbGetGroupIdByName(perm_table::kServerGroups, 4, name, found), 0u);
  EXPECT_EQ(found, id);
}

TEST_P(PermissionStatements, DeletingAGroupTakesItsRowsAlong) {
  uint64_t group = 0, kept = 0;
  ASSERT_EQ(dbInsertGroup(perm_table::kChannelGroups, 4, "Gone", GroupType::Regular, group), 0u);
  ASSERT_EQ(dbInsertGroup(perm_table::kChannelGroups, 4, "Kept", GroupType::Regular, kept), 0u);
  // Both groups get one permission and one member, so the checks below notice a delete that takes
  // too much as well as one that takes too little. In perm_channel_groups the group is id1; the
  // member table has a group_id column.
  for (uint64_t g : {group, kept}) {
    ASSERT_EQ(dbInsertPermission(perm_table::kChannelGroupPerms, 4, g, 0, "b_client_ignore_sticky", 1, {}), 0u);
    ASSERT_EQ(exec("INSERT INTO group_channel_to_client (server_id, group_id, id1, id2) VALUES (4, " +
                   std::to_string(g) + ", 9, 2);"),
              0u);
  }
  EXPECT_EQ(dbDeleteGroup(perm_table::kChannelGroups, perm_table::kChannelGroupPerms, perm_table::kChannelGroupMembers,
                          group),
            0u);
  EXPECT_EQ(dbDeleteGroup(perm_table::kChannelGroups, perm_table::kChannelGroupPerms, perm_table::kChannelGroupMembers,
                          group),
            ERROR_database_no_modifications);
  const std::string keptId = std::to_string(kept);
  EXPECT_EQ(rows("SELECT id1 FROM perm_channel_groups WHERE server_id = 4;"), (Rows{{keptId}}));
  EXPECT_EQ(rows("SELECT group_id FROM group_channel_to_client;"), (Rows{{keptId}}));
  EXPECT_EQ(rows("SELECT group_id FROM groups_channel WHERE server_id = 4;"), (Rows{{keptId}}));
}

TEST_P(PermissionStatements, EmptyBulkInsertsWriteNothing) {
  // The source is asked for rows until it returns no value, which here is at once. An empty list
  // counts as success, not as ERROR_database_no_modifications.
  EXPECT_EQ(dbInsertPermissionsBulk(perm_table::kChannelPerms, 4, [] { return std::optional<PermissionRow>(); }), 0u);
  EXPECT_EQ(dbInsertGroupsBulk(perm_table::kServerGroups, 4, {}), 0u);
  EXPECT_EQ(dbInsertGroupMembersBulk(perm_table::kServerGroupMembers, 4, {}, {}), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_channel;"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM groups_server WHERE server_id = 4;"), (Rows{{"0"}}));
}

TEST_P(PermissionStatements, SnapshotGroupsComeBackUnderNewIds) {
  const uint32_t grant = getPermissionIdByName("i_needed_modify_power_client_is_sticky");
  // A row is id1, id2 and then the entry: permission, value, negated, skip. The two rows have
  // opposite flags.
  const std::vector<PermissionRow> source = {
      {11, 0, {static_cast<int32_t>(grant), 60, false, true}},
      {12, 5, {1, -1, true, false}},
  };
  size_t next = 0;
  ASSERT_EQ(dbInsertPermissionsBulk(perm_table::kChannelClientPerms, 4,
                                    [&]() -> std::optional<PermissionRow> {
                                      if (next == source.size()) return std::nullopt;
                                      return source[next++];
                                    }),
            0u);
  EXPECT_EQ(rows("SELECT id1, id2, perm_id, perm_value, perm_negated, perm_skip FROM "
                 "perm_channel_clients ORDER BY id1;"),
            (Rows{{"11", "0", "i_needed_modify_power_client_is_sticky", "60", "0", "1"},
                  {"12", "5", getPermissionName(1), "-1", "1", "0"}}));

  // The old ids 7 and 3 are kept in org_group_id, by which the mapping call matches the new rows.
  // A 0 in the map marks an entry still to be filled, so every old id must be listed before that
  // call.
  ASSERT_EQ(dbInsertGroupsBulk(perm_table::kServerGroups, 4, {{7, "Seven's"}, {3, "Three"}}), 0u);
  GroupIdMapping mapping = {{3, 0}, {7, 0}};
  ASSERT_EQ(dbInsertGroupsBulkMapping(perm_table::kServerGroups, 4, mapping), 0u);
  EXPECT_EQ(rows("SELECT name FROM groups_server WHERE group_id = " + std::to_string(mapping[7]) + " AND type = 1;"),
            (Rows{{"Seven's"}}));
  // Members name old group ids, 3 for client 20 and 7 for client 21, and are written with the new
  // ones from the map. The mapping call therefore has to come first.
  ASSERT_EQ(dbInsertGroupMembersBulk(perm_table::kServerGroupMembers, 4, {{0, {{20, 3}, {21, 7}}}}, mapping), 0u);
  EXPECT_EQ(rows("SELECT id1, id2, group_id FROM group_server_to_client WHERE server_id = 4 "
                 "ORDER BY id1;"),
            (Rows{{"20", "0", std::to_string(mapping[3])}, {"21", "0", std::to_string(mapping[7])}}));
}

TEST_P(PermissionStatements, MappingRowsMustMatchOpenEntries) {
  ASSERT_EQ(dbInsertGroupsBulk(perm_table::kChannelGroups, 4, {{3, "a"}, {7, "b"}}), 0u);
  struct Case {
    GroupIdMapping mapping;
    uint32_t code;
  };
  // The table holds two rows, with old ids 3 and 7. The first map has one entry, so the counts
  // differ; the others have two and get past that check.
  const Case cases[] = {
      {{{3, 0}}, ERROR_database_error},            // row count differs
      {{{3, 0}, {8, 0}}, ERROR_invalid_group_id},  // 7 is not in the map
      {{{3, 0}, {7, 5}}, ERROR_invalid_group_id},  // 7 already mapped
  };
  for (const Case& c : cases) {
    // The call writes into the map, so each case works on a copy.
    GroupIdMapping mapping = c.mapping;
    EXPECT_EQ(dbInsertGroupsBulkMapping(perm_table::kChannelGroups, 4, mapping), c.code);
  }
  // Now both rows carry old id 3. The count still matches the map, but the second row finds entry
  // 3 already filled by the first.
  ASSERT_EQ(exec("UPDATE groups_channel SET org_group_id = 3 WHERE org_group_id = 7;"), 0u);
  GroupIdMapping twice = {{3, 0}, {7, 0}};
  EXPECT_EQ(dbInsertGroupsBulkMapping(perm_table::kChannelGroups, 4, twice), ERROR_invalid_group_id);
}

TEST_P(PermissionStatements, NewServerCopiesTheTemplatesAndGetsTheAdminKey) {
  dbwrap::setUnixClock([] { return uint64_t{1700000000}; });
  // Server 0 holds the templates. Its server group 3 and channel group 1 each get an extra
  // permission, which must turn up on the copies named Server Admin and Channel Admin.
  ASSERT_EQ(dbInsertPermission(perm_table::kServerGroupPerms, 0, 3, 0, "b_client_ignore_sticky", 1, {}), 0u);
  ASSERT_EQ(
      dbInsertPermission(perm_table::kChannelGroupPerms, 0, 1, 0, "i_ft_needed_file_browse_power", 50, {.skip = true}),
      0u);
  ASSERT_EQ(copyDefaultPermissions(9, 5, 3, 4, 1, "key'1", false), 0u);
  // org_group_id is 0 on all three copies: no template id stays behind.
  EXPECT_EQ(rows("SELECT name, type, org_group_id FROM groups_server WHERE server_id = 9 "
                 "ORDER BY group_id;"),
            (Rows{{"Server Admin", "1", "0"}, {"Normal", "1", "0"}, {"Guest", "1", "0"}}));
  // The join runs over the new group id, so it finds a row only if the copied permission points at
  // the new group and not at template 3.
  EXPECT_EQ(rows("SELECT g.name, p.perm_id FROM perm_server_group p JOIN groups_server g ON "
                 "g.group_id = p.id1 WHERE p.server_id = 9 AND p.perm_id = 'b_client_ignore_sticky';"),
            (Rows{{"Server Admin", "b_client_ignore_sticky"}}));
  EXPECT_EQ(rows("SELECT g.name, p.perm_value, p.perm_skip FROM perm_channel_groups p JOIN "
                 "groups_channel g ON g.group_id = p.id1 WHERE p.server_id = 9 AND "
                 "p.perm_id = 'i_ft_needed_file_browse_power';"),
            (Rows{{"Channel Admin", "50", "1"}}));
  // token_id1 has to be the new group's id as well, and token_created the time of the clock set
  // above.
  EXPECT_EQ(rows("SELECT g.name, t.token_key, t.token_type, t.token_created, t.token_id2 FROM "
                 "tokens t JOIN groups_server g ON g.group_id = t.token_id1 WHERE t.server_id = 9;"),
            (Rows{{"Server Admin", "key'1", "0", "1700000000", "0"}}));
}

// Runs on each schema backend, since a result such as GetParam().unchangedUpdate depends on the
// database.
INSTANTIATE_TEST_SUITE_P(Plugins, PermissionStatements, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
