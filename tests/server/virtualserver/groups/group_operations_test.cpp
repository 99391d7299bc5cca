// Group operations on a stored server with two channels: permission lists
// with and without the continue flag, the icon rule of instance groups, the
// permanence switch, quiet re-adds, and membership notifications for an
// identity with two connections.

#include "server/virtualserver/groups/group_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/database/client_statements.h"
#include "server/permissions/permission_entry.h"
#include "server/permissions/permission_manager.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"

namespace {

uint32_t perm(const char* name) { return getPermissionIdByName(name); }

constexpr uint64_t kServerAdminGroup = 6;

class GroupOperations : public vstest::VirtualServerDatabase {
 protected:
  // The entries hold the addresses of the members, so first and second carry the channel ids that
  // the tests use once the fixture has made the channels.
  std::vector<StartChannel> startChannels() override { return {{&first}, {&second}}; }

  // Everyone joins on the one shared receiver, so tests tell recipients apart with textsTo.
  // Passing the same uniqueId twice gives two connections of one identity.
  uint16_t join(uint64_t channelId, const std::string& name, const std::string& uniqueId = "") {
    return vstest::joinTreeClient(*server, channelId, name, &voice, uniqueId);
  }
  uint64_t dbidOf(uint16_t clientId) { return vstest::treeClientDatabaseId(*server, clientId); }
  // Membership of the admin group is topped up with b_serverinstance_modify_querygroup on the
  // client itself, because the caller goes on to edit a query group. With these rights in place, a
  // refusal in the test comes from the icon rule and not from missing power.
  uint16_t joinAdmin() {
    const uint16_t id = join(first, "admin");
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->permissionManager().serverGroupAddClient(kServerAdminGroup, dbidOf(id)), ERROR_ok);
    EXPECT_EQ(server->permissionManager().clientPerms().addClientPerm(
                  dbidOf(id), {static_cast<int32_t>(perm("b_serverinstance_modify_querygroup")), 1, false, false}),
              ERROR_ok);
    return id;
  }
  int32_t valueOn(uint64_t group, const char* name) {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissionManager().getServerGroupPermission(group, perm(name));
  }
  // Asks whether the permission is present at all, which the tests need for entries that must not
  // have been stored.
  bool holds(uint64_t group, const char* name) {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissionManager().serverGroupHasPerm(group, static_cast<int32_t>(perm(name)));
  }

  RecordingReceive voice{true};
  uint64_t first = 0, second = 0;
};

TEST_P(GroupOperations, ARefusedEntryEndsTheListUnlessToldToGoOn) {
  const uint16_t admin = joinAdmin();
  uint64_t queryGroup = 0;
  ASSERT_EQ(server->groups().serverGroupAdd(0, "Operators", GroupType::Query, queryGroup), ERROR_ok);
  // The refused entry sits in the middle: the one before shows what was stored already, the one
  // after shows whether the list went on.
  const std::vector<PermissionEntry> entries = {
      {perm("i_client_talk_power"), 5, false, false},
      {perm("i_icon_id"), 1000, false, false},  // instance groups take built-in icons only
      {perm("i_group_sort_id"), 3, false, false},
  };
  // The last argument is the continue flag. Without it the list ends at the icon, but nothing is
  // rolled back: talk power 5 stays, and the sort id is never reached.
  EXPECT_EQ(server->groups().serverGroupAddPerm(admin, queryGroup, entries, false), ERROR_invalid_group_id);
  EXPECT_EQ(valueOn(queryGroup, "i_client_talk_power"), 5);
  EXPECT_FALSE(holds(queryGroup, "i_icon_id"));
  EXPECT_FALSE(holds(queryGroup, "i_group_sort_id"));

  // With the flag set the sort id is stored too, yet the call still answers the icon's error. A
  // caller can't read an error here as nothing changed.
  EXPECT_EQ(server->groups().serverGroupAddPerm(admin, queryGroup, entries, true), ERROR_invalid_group_id);
  EXPECT_EQ(valueOn(queryGroup, "i_group_sort_id"), 3);
  // The server itself is not bound by the icon rule.
  EXPECT_EQ(server->groups().serverGroupAddPerm(0, queryGroup, {entries[1]}, false), ERROR_ok);
  EXPECT_EQ(valueOn(queryGroup, "i_icon_id"), 1000);
}

TEST_P(GroupOperations, ListShapingChangesAreBroadcastOnceAndRepeatsStayQuiet) {
  const uint16_t watcher = join(first, "wade");
  uint64_t group = 0;
  ASSERT_EQ(server->groups().serverGroupAdd(0, "Shown", GroupType::Regular, group), ERROR_ok);
  // Drops the messages that joining and creating the group caused, so the count below covers the
  // icon change alone.
  voice.clear();
  // Permission values are signed 32-bit, so this icon id wraps: 3000000000 - 4294967296 =
  // -1294967296, the number expected in the list text below.
  const std::vector<PermissionEntry> icon = {{perm("i_icon_id"), static_cast<int32_t>(3000000000u), false, false}};
  ASSERT_EQ(server->groups().serverGroupAddPerm(0, group, icon, false), ERROR_ok);
  const std::vector<std::string> lists = voice.textsTo(watcher, "notifyservergrouplist");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0].find("sgid=" + std::to_string(group) + " name=Shown type=1 iconid=-1294967296 "),
            std::string::npos)
      << lists[0];
  voice.clear();
  // The same value again is accepted, but as nothing changes no list goes out.
  ASSERT_EQ(server->groups().serverGroupAddPerm(0, group, icon, false), ERROR_ok);
  EXPECT_TRUE(voice.textsTo(watcher, "notifyservergrouplist").empty());
  // The group was never given a sort id by this test; deleting it answers ok and stays just as
  // quiet.
  ASSERT_EQ(server->groups().serverGroupDelPerm(0, group, {perm("i_group_sort_id")}, false), ERROR_ok);
  EXPECT_TRUE(voice.textsTo(watcher, "notifyservergrouplist").empty());
}

TEST_P(GroupOperations, PermanenceDecidesWhichMembershipsSurvive) {
  const uint16_t online = join(first, "olga");
  uint64_t offline = 0;
  // Only a database row is made for otto. He has an id to put in the group but no connection,
  // which is what sets him apart from olga.
  ASSERT_EQ(dbInsertClient(serverId, offline, "uid-otto", "otto"), ERROR_ok);
  uint64_t group = 0;
  ASSERT_EQ(server->groups().serverGroupAdd(0, "Members", GroupType::Regular, group), ERROR_ok);
  ASSERT_EQ(server->groups().serverGroupAddClient(0, group, {dbidOf(online), offline}), ERROR_ok);

  // Turning permanence off removes otto at once, since only members who are online may stay.
  ASSERT_EQ(server->groups().serverGroupAddPerm(0, group, {{perm("b_group_is_permanent"), 0, false, false}}, false),
            ERROR_ok);
  // Reads the members from the permission manager and sorts the database ids, so the comparison
  // doesn't hang on the order of the list. EXPECT is used because ASSERT can't stand in a lambda
  // that returns a value.
  const auto members = [&] {
    VirtualServerBase::ServerLock lock(*server);
    PermissionManager::MemberList list;
    EXPECT_EQ(server->permissionManager().getServerGroupClients(group, list), ERROR_ok);
    std::vector<uint64_t> ids;
    for (const auto& member : list) ids.push_back(member.second);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(members(), std::vector<uint64_t>{dbidOf(online)});
  // Turning permanence on again keeps olga but doesn't bring otto back: his membership was
  // dropped, not hidden.
  ASSERT_EQ(server->groups().serverGroupAddPerm(0, group, {{perm("b_group_is_permanent"), 1, false, false}}, false),
            ERROR_ok);
  EXPECT_EQ(members(), std::vector<uint64_t>{dbidOf(online)});
}

TEST_P(GroupOperations, TwoConnectionsOfOneIdentityAreToldInOneNotification) {
  const uint16_t here = join(first, "ivy", "uid-ivy");
  const uint16_t there = join(second, "ivy2", "uid-ivy");
  const uint16_t watcher = join(first, "wade");
  {
    // The watcher stands in the first channel. Subscribing to the second lets it see ivy2 there,
    // so both connections belong in its message.
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->chanClients()->getChannel(second)->subscribeClient(server->chanClients()->getClient(watcher)),
              ERROR_ok);
  }
  uint64_t group = 0;
  ASSERT_EQ(server->groups().serverGroupAdd(0, "Pair", GroupType::Regular, group), ERROR_ok);
  voice.clear();
  // Only one database id is given. Both connections share it through uid-ivy, so the group reaches
  // both of them.
  ASSERT_EQ(server->groups().clientAddServerGroup(0, dbidOf(here), {group}, false), ERROR_ok);
  const std::vector<std::string> told = voice.textsTo(watcher, "notifyservergroupclientadded");
  ASSERT_EQ(told.size(), 1u);
  const std::string g = std::to_string(group);
  // The invoker is written once, in front; the connections follow as records parted by a pipe,
  // each repeating the group id.
  EXPECT_EQ(told[0], "notifyservergroupclientadded invokerid=0 invokername=Server sgid=" + g +
                         " clid=" + std::to_string(here) + " name=ivy cluid=uid-ivy|sgid=" + g +
                         " clid=" + std::to_string(there) + " name=ivy2 cluid=uid-ivy");
  EXPECT_EQ(voice.textsTo(here, "notifyservergroupclientadded").size(), 1u);

  // Group 8 is refused as a default group, even when it is listed with a group that can be given.
  EXPECT_EQ(server->groups().clientAddServerGroup(0, dbidOf(here), {8, group}, false),
            ERROR_access_to_default_group_is_forbidden);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, GroupOperations, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
