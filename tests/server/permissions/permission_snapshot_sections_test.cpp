// The permission sections of a server snapshot written by one server's
// manager and read into another's under new ids, and the clean-up of icon
// settings.

#include <set>

#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "server/permissions/permission_manager_fixture.h"
#include "server/permissions/snapshot_section_text.h"

namespace {

using namespace permtest;

// Some queries below spell the server out, 5 for this one and 4 for the one load() builds, so a
// change here has to reach those texts too.
constexpr uint64_t kOtherServer = 5;

class PermissionSnapshotSections : public PermissionManagerDb {};

TEST_P(PermissionSnapshotSections, AnEmptyManagerWritesAllFiveSections) {
  PermissionManager empty(kServer);
  CommandBuilder builder;
  // Even with nothing to store, the markers of each section are written, because the reader
  // expects them in this order. The two group sections carry a second list, closed by
  // end_relations.
  empty.writeSnapshot(builder);
  EXPECT_EQ(builder.str(),
            "server_groups end_groups|end_relations|channel_groups end_groups|end_relations|client_flat end_flat|"
            "channel_flat end_flat|channel_client_flat end_flat");
}

TEST_P(PermissionSnapshotSections, SectionsReadBackUnderNewIds) {
  const uint64_t guest = group(serverStore, "Guest");
  const uint64_t admins = group(serverStore, "Admins", {{perm("b_group_is_permanent"), 1, false, false}});
  const uint64_t channelGuest = group(channelStore, "Channel Guest");
  const uint64_t operators = group(channelStore, "Operators", {{perm("b_group_is_permanent"), 1, false, false}});
  const uint64_t alice = client("alice");
  auto source = load(guest, channelGuest, 0);
  ASSERT_EQ(source->serverGroupAddClient(admins, alice), 0u);
  ASSERT_EQ(source->channelGroupSetClient(operators, 9, alice, false), 0u);
  ASSERT_EQ(source->clientPerms().addClientPerm(alice, {perm("i_icon_id"), 5, false, false}), 0u);
  ASSERT_EQ(source->channelPerms().addChannelPerm(9, {perm("i_channel_needed_join_power"), 20, false, false}), 0u);
  ASSERT_EQ(source->channelClientPerms().addChannelClientPerm(9, alice, {perm("i_icon_id"), 6, false, false}), 0u);
  CommandBuilder builder;
  source->writeSnapshot(builder);
  // writeSnapshot leaves out the outer markers, so they are added here. They are skipped by hand
  // around readSnapshot, which has to stop right before end_permissions for the second skipMarker
  // to succeed.
  const std::string text = "begin_permissions|" + builder.str() + "|end_permissions";

  PermissionManager target(kOtherServer);
  // Channels and clients arrive with their new ids already known: old channel 9 is 90 and alice is
  // 700. The group maps start empty and are filled by the read, as the target gives the groups new
  // ids.
  PermFlatMgr::IdMap channels = {{0, 0}, {9, 90}};
  PermFlatMgr::IdMap clients = {{alice, 700}};
  std::map<uint64_t, uint64_t> serverGroupMap, channelGroupMap;
  SnapshotSectionText sections(text);
  ASSERT_EQ(sections.reader.skipMarker(), 0u);  // begin_permissions
  ASSERT_EQ(target.readSnapshot(sections.reader, channels, clients, serverGroupMap, channelGroupMap), 0u) << text;
  ASSERT_EQ(sections.reader.skipMarker(), 0u);  // end_permissions
  EXPECT_EQ(serverGroupMap.size(), 2u);
  EXPECT_EQ(channelGroupMap.size(), 2u);
  const std::string server = std::to_string(kOtherServer);
  EXPECT_EQ(rows("SELECT group_id, id1, id2 FROM group_server_to_client WHERE server_id = " + server + ";"),
            (Rows{{std::to_string(serverGroupMap[admins]), "700", "0"}}));
  EXPECT_EQ(rows("SELECT group_id, id1, id2 FROM group_channel_to_client WHERE server_id = " + server + ";"),
            (Rows{{std::to_string(channelGroupMap[operators]), "700", "90"}}));
  EXPECT_EQ(rows("SELECT id1, perm_value FROM perm_client WHERE server_id = " + server + ";"), (Rows{{"700", "5"}}));
  EXPECT_EQ(rows("SELECT id1, perm_value FROM perm_channel WHERE server_id = " + server + ";"), (Rows{{"90", "20"}}));
  // Here id1 is the channel and id2 the client, the reverse of group_channel_to_client above,
  // where 700 is in id1 and 90 in id2.
  EXPECT_EQ(rows("SELECT id1, id2, perm_value FROM perm_channel_clients WHERE server_id = " + server + ";"),
            (Rows{{"90", "700", "6"}}));
}

TEST_P(PermissionSnapshotSections, ACutTextStopsAtTheFirstReaderError) {
  PermissionManager target(kOtherServer);
  PermFlatMgr::IdMap channels, clients;
  std::map<uint64_t, uint64_t> serverGroupMap, channelGroupMap;
  // The channel group section lacks its end_relations and the three flat sections are absent. The
  // server groups before the cut are complete, so the error comes from the missing record and not
  // from what was read so far.
  SnapshotSectionText cut("server_groups end_groups|end_relations|channel_groups end_groups");
  EXPECT_EQ(target.readSnapshot(cut.reader, channels, clients, serverGroupMap, channelGroupMap),
            ERROR_invalid_parameter_count);
}

// Entries of an owner the snapshot does not hold are dropped, not filed
// under some other owner.
TEST_P(PermissionSnapshotSections, FlatEntriesOfUnknownOwnersAreSkipped) {
  PermFlatMgr table(kOtherServer, PermFlatMgr::Kind::client);
  PermFlatMgr::IdMap clients = {{3, 30}};
  // The second record has no id1 or id2 and so belongs to the owner named before it, 8. As 8 has
  // no new id, both records go, and only owner 3's entry arrives, under 30.
  SnapshotSectionText records(
      "client_flat id1=8 id2=0 permid=i_icon_id permvalue=1 permskip=0 permnegated=0|permid=i_client_talk_power "
      "permvalue=2 permskip=0 permnegated=0|id1=3 id2=0 permid=i_icon_id permvalue=3 permskip=0 "
      "permnegated=0|end_flat");
  ASSERT_EQ(table.readClientSnapshot(records.reader, clients), 0u);
  EXPECT_EQ(rows("SELECT id1, perm_value FROM perm_client WHERE server_id = 5;"), (Rows{{"30", "3"}}));
  // Looks in the manager's memory as well: the unknown owner must not end up under id 0 either.
  EXPECT_FALSE(table.findPerm(0, perm("i_icon_id")).has_value());
}

TEST_P(PermissionSnapshotSections, IconSettingsOfOneIconAreRemovedOnce) {
  const uint64_t guest = group(serverStore, "Guest");
  const uint64_t channelGuest = group(channelStore, "Channel Guest");
  const uint64_t alice = client("alice");
  const uint64_t bob = client("bob");
  auto manager = load(guest, channelGuest, 0);
  const int32_t icon = perm("i_icon_id");
  constexpr int32_t kIcon = -1234567;  // an icon id is a CRC: negative as signed
  // alice holds the icon three times, once as a client and once in each of two channels. One call
  // has to remove all three, yet report her once.
  ASSERT_EQ(manager->clientPerms().addClientPerm(alice, {icon, kIcon, false, false}), 0u);
  ASSERT_EQ(manager->channelClientPerms().addChannelClientPerm(1, alice, {icon, kIcon, false, false}), 0u);
  ASSERT_EQ(manager->channelClientPerms().addChannelClientPerm(2, alice, {icon, kIcon, false, false}), 0u);
  // bob's values differ from the icon in a single bit, the lowest here and bit 8 in the next entry
  // (-1234568 and -1234823), so comparing only part of the number would wrongly remove them.
  ASSERT_EQ(manager->clientPerms().addClientPerm(bob, {icon, kIcon ^ 1, false, false}), 0u);
  ASSERT_EQ(manager->channelClientPerms().addChannelClientPerm(2, bob, {icon, kIcon ^ 0x100, false, false}), 0u);

  std::set<uint64_t> touched = {99};
  // No entry holds 777, so the result is empty; the 99 put in beforehand shows up neither here nor
  // in the next result.
  EXPECT_EQ(manager->removeIconIds(touched, 777), std::set<uint64_t>{});
  EXPECT_EQ(manager->removeIconIds(touched, kIcon), std::set<uint64_t>{alice});
  EXPECT_FALSE(manager->clientPerms().findPerm(alice, icon).has_value());
  EXPECT_FALSE(manager->channelClientPerms().findChannelClientPerm(1, alice, icon).has_value());
  EXPECT_FALSE(manager->channelClientPerms().findChannelClientPerm(2, alice, icon).has_value());
  EXPECT_EQ(manager->clientPerms().findPerm(bob, icon)->value, kIcon ^ 1);
  EXPECT_EQ(manager->channelClientPerms().findChannelClientPerm(2, bob, icon)->value, kIcon ^ 0x100);
  // The rows left are bob's, one in each table, so the removal has reached the database and not
  // just the manager's memory.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_client WHERE server_id = 4 AND perm_id = 'i_icon_id';"), (Rows{{"1"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_channel_clients WHERE server_id = 4 AND perm_id = 'i_icon_id';"),
            (Rows{{"1"}}));
}

INSTANTIATE_TEST_SUITE_P(Plugins, PermissionSnapshotSections, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
