// Snapshot text of the group stores and flat tables: written byte for byte,
// read back into fresh stores under new ids.

#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "server/permissions/perm_flat_mgr.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/schema_fixture.h"
#include "server/permissions/snapshot_section_text.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

// Permissions and groups are put into one store, written as snapshot text, compared byte for byte
// and then read into a second store of another virtual server. Reading translates old client and
// channel ids through the fixture's maps and fills a third map from old to new group ids, which
// later SQL checks use to find the rows. Flat bodies close with end_flat; group bodies close each
// group, then the group list, then the memberships. Bodies that are cut short or inconsistent must
// give a specific error code.
int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

class Snapshot : public OpenSchemaDatabase {
 protected:
  // Feeds the text to the store through a section reader. The fixture's maps supply the known
  // clients and channels; groupMap receives old group id to new group id. Some tests put the
  // section name in front of the body and some leave it out, and both forms are read.
  ResultCode readGroups(PermGroupMgr& mgr, const std::string& text, std::map<uint64_t, uint64_t>& groupMap) {
    permtest::SnapshotSectionText sections(text);
    return mgr.readSnapshot(sections.reader, channelMap, clientMap, groupMap);
  }

  // The body as written; str() leaves out the closing "|" as the section
  // writer does.
  static std::string written(const CommandBuilder& builder) { return builder.str() + "|"; }

  // Server group memberships carry iid=0, so 0 has to map to itself. Channel 3 is left out on
  // purpose: a membership with iid=3 must be refused.
  std::unordered_map<uint64_t, uint64_t> channelMap = {{0, 0}, {4, 40}};
  // Only clients 2 and 5 are known, so cldbid=3 counts as an unknown client.
  std::unordered_map<uint64_t, uint64_t> clientMap = {{2, 20}, {5, 50}};
};

TEST_P(Snapshot, FlatBodyRoundTrip) {
  PermFlatMgr clients(4, PermFlatMgr::Kind::client);
  FlatPermissionRow row;
  // Client 3 has two permissions and client 9 has one, which shows how rows of one owner are
  // grouped in the text.
  std::vector<FlatPermissionRow> rowsIn = {
      {1, 3, 0, {perm("i_icon_id"), 100, false, false}},
      {1, 3, 0, {perm("i_client_max_idletime"), 600, false, false}},
      {1, 9, 0, {perm("i_icon_id"), 7, false, false}},
  };
  ASSERT_EQ(clients.loadClientPerms(rowsIn), 0u);
  CommandBuilder builder;
  clients.writeSnapshot(builder);
  // The ids appear only on the first record of each owner. The second permission of client 3
  // follows without id1, so a reader has to carry the owner over from the record before.
  const std::string body =
      "id1=3 id2=0 permid=i_icon_id permvalue=100 permskip=0 permnegated=0|permid=i_client_max_idletime "
      "permvalue=600 permskip=0 permnegated=0|id1=9 id2=0 permid=i_icon_id permvalue=7 permskip=0 "
      "permnegated=0|end_flat|";
  EXPECT_EQ(written(builder), body);

  PermFlatMgr deployed(5, PermFlatMgr::Kind::client);
  // The old ids 3 and 9 become 30 and 90, so rows found under the new ids prove that the
  // translation took place.
  std::unordered_map<uint64_t, uint64_t> ids = {{3, 30}, {9, 90}};
  permtest::SnapshotSectionText records("client_flat " + body);
  ASSERT_EQ(deployed.readClientSnapshot(records.reader, ids), 0u);
  EXPECT_EQ(deployed.findPerm(90, perm("i_icon_id"))->value, 7);
  // The permission is stored by name, not by number. Sorting by value puts 100 before 600 for
  // client 30.
  EXPECT_EQ(rows("SELECT id1, perm_id, perm_value FROM perm_client WHERE server_id = 5 ORDER BY "
                 "id1, perm_value;"),
            (Rows{{"30", "i_icon_id", "100"}, {"30", "i_client_max_idletime", "600"}, {"90", "i_icon_id", "7"}}));

  // An empty table still writes its end marker, and a body holding nothing else reads back without
  // error.
  PermFlatMgr empty(5, PermFlatMgr::Kind::channel);
  CommandBuilder emptyBody;
  empty.writeSnapshot(emptyBody);
  EXPECT_EQ(written(emptyBody), "end_flat|");
  permtest::SnapshotSectionText onlyEnd("channel_flat end_flat");
  EXPECT_EQ(empty.readChannelSnapshot(onlyEnd.reader, ids), 0u);
  // The single record is complete and its id is in the map; the missing end_flat alone makes the
  // body invalid.
  permtest::SnapshotSectionText cut("channel_flat id1=3 id2=0 permid=i_icon_id permvalue=1|");
  EXPECT_EQ(empty.readChannelSnapshot(cut.reader, ids), ERROR_invalid_parameter_count);
}

// Only regular groups are written, and only members of groups with the permanent flag. Of three
// groups and three members, groups 6 and 7 and one membership reach the text.
TEST_P(Snapshot, GroupBodyRoundTrip) {
  PermGroupMgr server(4, true);
  GroupLoadData data;
  data.serverGroups = {
      {6, GroupType::Regular, "Admins"}, {7, GroupType::Regular, "Guests"}, {8, GroupType::Template, "Template"}};
  data.serverGroupPerms = {{6, {perm("i_group_sort_id"), 100, false, false}},
                           {6, {perm("i_group_modify_power"), 75, false, false}},
                           {6, {perm("b_group_is_permanent"), 1, false, false}},
                           {8, {perm("b_group_is_permanent"), 1, false, false}}};
  // Group 7 has no permanent flag, so client 5 is left out there. Group 8 has the flag but is a
  // template, so its member is left out as well.
  data.serverGroupMembers = {{6, 2, 0}, {7, 5, 0}, {8, 5, 0}};
  ASSERT_EQ(server.loadGroups(data, 0), 0u);
  CommandBuilder builder;
  server.writeSnapshot(builder);
  // The permanent flag sorts where its id falls among the group's permissions.
  std::map<int32_t, std::string> perms = {
      {perm("i_group_sort_id"), "permid=i_group_sort_id permvalue=100 permskip=0 permnegated=0|"},
      {perm("i_group_modify_power"), "permid=i_group_modify_power permvalue=75 permskip=0 permnegated=0|"},
      {perm("b_group_is_permanent"), "permid=b_group_is_permanent permvalue=1 permskip=0 permnegated=0|"}};
  // The map yields the records in ascending permission id, so the expected text does not depend on
  // how the three ids are ordered.
  std::string body = "id=6 name=Admins ";
  for (const auto& [id, text] : perms) body += text;
  body += "end_group|id=7 name=Guests end_group|end_groups|iid=0 cldbid=2 gid=6|end_relations|";
  EXPECT_EQ(written(builder), body);

  PermGroupMgr deployed(5, true);
  std::map<uint64_t, uint64_t> groupMap;
  ASSERT_EQ(readGroups(deployed, "server_groups " + body, groupMap), 0u);
  // The size is checked before indexing, because operator[] would add a missing key with the value
  // 0.
  ASSERT_EQ(groupMap.size(), 2u);
  EXPECT_NE(groupMap[6], 0u);
  EXPECT_EQ(deployed.getPermValue(6, perm("i_group_modify_power")), 75);
  EXPECT_EQ(
      rows("SELECT name FROM groups_server WHERE server_id = 5 AND group_id = " + std::to_string(groupMap[6]) + ";"),
      (Rows{{"Admins"}}));
  // The permanent flag is stored like the other two permissions, which makes three rows.
  EXPECT_EQ(
      rows("SELECT COUNT(*) FROM perm_server_group WHERE server_id = 5 AND id1 = " + std::to_string(groupMap[6]) + ";"),
      (Rows{{"3"}}));
  // Client 2 arrives as 20, and iid 0 stays 0.
  EXPECT_EQ(rows("SELECT group_id, id1, id2 FROM group_server_to_client WHERE server_id = 5;"),
            (Rows{{std::to_string(groupMap[6]), "20", "0"}}));
}

// The group body as the format describes it, read verbatim: two groups,
// two members of the first, all stored under new ids. Written again, the
// members stay out: their group is not permanent.
TEST_P(Snapshot, DocumentedGroupBodyReadsBackUnderNewIds) {
  const std::string groups =
      "id=6 name=Admins permid=i_group_sort_id permvalue=100 permskip=0 permnegated=0|"
      "permid=i_group_modify_power permvalue=75 permskip=0 permnegated=0|end_group|"
      "id=7 name=Guests end_group|end_groups|";
  PermGroupMgr deployed(5, true);
  std::map<uint64_t, uint64_t> groupMap;
  // The second member record has no iid, yet both rows below end with id2 0.
  ASSERT_EQ(
      readGroups(deployed, "server_groups " + groups + "iid=0 cldbid=2 gid=6|cldbid=5 gid=6|end_relations|", groupMap),
      0u);
  ASSERT_EQ(groupMap.size(), 2u);
  const std::string admins = std::to_string(groupMap[6]);
  EXPECT_NE(groupMap[6], 0u);
  EXPECT_NE(groupMap[7], 0u);
  EXPECT_NE(groupMap[6], groupMap[7]);
  // The body names no group type; both groups are stored with type 1.
  EXPECT_EQ(rows("SELECT group_id, name, type FROM groups_server WHERE server_id = 5 ORDER BY name;"),
            (Rows{{admins, "Admins", "1"}, {std::to_string(groupMap[7]), "Guests", "1"}}));
  EXPECT_EQ(rows("SELECT id1, perm_id, perm_value FROM perm_server_group WHERE server_id = 5 ORDER BY perm_value;"),
            (Rows{{admins, "i_group_modify_power", "75"}, {admins, "i_group_sort_id", "100"}}));
  EXPECT_EQ(rows("SELECT group_id, id1, id2 FROM group_server_to_client WHERE server_id = 5 ORDER BY id1;"),
            (Rows{{admins, "20", "0"}, {admins, "50", "0"}}));

  CommandBuilder builder;
  deployed.writeSnapshot(builder);
  EXPECT_EQ(written(builder), groups + "end_relations|");
}

// A repeated client is allowed as long as the group differs. The same client and group twice is a
// duplicate, as the table of bad bodies shows.
TEST_P(Snapshot, ClientInTwoServerGroupsKeepsBoth) {
  PermGroupMgr deployed(5, true);
  std::map<uint64_t, uint64_t> groupMap;
  ASSERT_EQ(readGroups(deployed,
                       "id=6 name=A end_group|id=7 name=B end_group|end_groups|iid=0 cldbid=2 "
                       "gid=6|cldbid=2 gid=7|end_relations|",
                       groupMap),
            0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM group_server_to_client WHERE server_id = 5 AND id1 = 20;"), (Rows{{"2"}}));
}

TEST_P(Snapshot, BadGroupBodiesAreRefused) {
  struct Case {
    bool serverGroups;
    const char* text;
    uint32_t code;
  };
  // A missing name and one of 31 characters give the same size error. A missing id and a repeated
  // id share the group error. A carriage return after gid=6 makes the id unusable. The last two
  // bodies break off before end_groups and before end_relations.
  const Case cases[] = {
      {true, "end_groups|end_relations|", ERROR_ok},
      {true, "id=6 name=A end_group|id=6 name=B end_group|end_groups|end_relations|", ERROR_invalid_group_id},
      {true, "name=A end_group|end_groups|end_relations|", ERROR_invalid_group_id},
      {true, "id=6 end_group|end_groups|end_relations|", ERROR_invalid_parameter_size},
      {true, "id=6 name=1234567890123456789012345678901 end_group|end_groups|end_relations|",
       ERROR_invalid_parameter_size},
      {true, "id=6 name=A permid=b_no_such_permission permvalue=1|end_group|end_groups|end_relations|", ERROR_ok},
      // The store reads the fields by the rules the deploy's checks apply.
      {true, "id=6 name=A permid=i_icon_id permvalue=x|end_group|end_groups|end_relations|", ERROR_invalid_parameter},
      {true, "id=6 name=A permid=i_icon_id permvalue=1 permskip=true|end_group|end_groups|end_relations|",
       ERROR_invalid_parameter},
      {true, "id=6 name=A end_group|end_groups|iid=0 cldbid=2 gid=6\r|end_relations|", ERROR_invalid_group_id},
      {true, "id=6 name=A end_group|end_groups|iid=0 cldbid=3 gid=6|end_relations|", ERROR_invalid_clientid},
      {true, "id=6 name=A end_group|end_groups|iid=0 cldbid=2 gid=9|end_relations|", ERROR_invalid_group_id},
      {true, "id=6 name=A end_group|end_groups|iid=0 cldbid=2 gid=6|cldbid=2 gid=6|end_relations|",
       ERROR_duplicate_entry},
      {false, "id=6 name=A end_group|end_groups|iid=3 cldbid=2 gid=6|end_relations|", ERROR_invalid_clientid},
      {true, "id=6 name=A permid=i_icon_id permvalue=1|", ERROR_invalid_parameter_count},
      {true, "id=6 name=A end_group|end_groups|iid=0 cldbid=2 gid=6|", ERROR_invalid_parameter_count},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps a group held in memory from affecting the next one; the rows
    // of server 6 are shared by all cases.
    PermGroupMgr fresh(6, c.serverGroups);
    std::map<uint64_t, uint64_t> groupMap;
    EXPECT_EQ(readGroups(fresh, c.text, groupMap), c.code) << c.text;
  }
  // The one row comes from the case with the unknown permission, which is skipped while its group
  // is kept. The refused server group bodies leave no row, even where group A was complete and
  // only a membership failed.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM groups_server WHERE server_id = 6;"), (Rows{{"1"}}));
}

INSTANTIATE_TEST_SUITE_P(Plugins, Snapshot, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
