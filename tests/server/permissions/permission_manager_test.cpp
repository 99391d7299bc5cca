// The permission manager on a real plug-in: loading and sharing the instance
// groups, the default-group checks, resolution over stored rows
// and copies.

#include "server/permissions/permission_manager.h"

#include <map>
#include <set>

#include "server/permissions/permission_manager_fixture.h"

namespace {

using permtest::kServer;
using permtest::perm;
using permtest::PermissionManagerDb;
using Rows = std::vector<std::vector<std::string>>;

TEST_P(PermissionManagerDb, InstanceGroupsAreSharedAndFreedByTheLast) {
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t dcg = group(channelStore, "Guest");
  EXPECT_FALSE(PermissionManager::instanceStoresLoaded());
  auto first = load(dsg, dcg, 0);  // a default channel admin group of 0 passes
  auto second = load(dsg, dcg, 0);
  ASSERT_TRUE(PermissionManager::instanceStoresLoaded());

  // A change through one manager is seen by the other: one store.
  ASSERT_EQ(first->serverGroupAddPerm(2, perm("i_client_talk_power"), 42), 0u);
  EXPECT_EQ(second->getServerGroupPermission(2, static_cast<uint32_t>(perm("i_client_talk_power"))), 42);
  EXPECT_EQ(second->getServerGroupType(2), GroupType::Query);
  EXPECT_EQ(second->getServerGroupType(dsg), GroupType::Regular);
  EXPECT_EQ(second->getServerGroupType(999), GroupType::Unknown);
  std::map<uint64_t, std::string> groups;
  second->listServerGroups(groups);
  EXPECT_EQ(groups.size(), 6u);  // five of the instance, one of the server
  EXPECT_EQ(groups[dsg], "Guest");

  first.reset();
  EXPECT_TRUE(PermissionManager::instanceStoresLoaded());
  second.reset();
  EXPECT_FALSE(PermissionManager::instanceStoresLoaded());
  auto again = load(dsg, dcg, 0);
  EXPECT_EQ(again->getServerGroupPermission(2, static_cast<uint32_t>(perm("i_client_talk_power"))), 42);
}

TEST_P(PermissionManagerDb, MissingDefaultServerGroupGives2560) {
  const uint64_t dcg = group(channelStore, "Guest");
  log.clear();
  auto manager = load(777, dcg, 888, ERROR_invalid_group_id);
  EXPECT_EQ(log.count("VIRTUALSERVER_DEFAULT_SERVER_GROUP points to an not available sgid: 777", LOG_ERROR), 1u);
  EXPECT_TRUE(log.textsStartingWith("VIRTUALSERVER_DEFAULT_CHANNEL").empty());
  // The manager holds a share all the same, and gives it back.
  EXPECT_TRUE(PermissionManager::instanceStoresLoaded());
  manager.reset();
  EXPECT_FALSE(PermissionManager::instanceStoresLoaded());
}

TEST_P(PermissionManagerDb, GroupLookupsAndRefusals) {
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t other = group(serverStore, "Other");
  const uint64_t dcg = group(channelStore, "Guest");
  auto manager = load(dsg, dcg, 0);
  const int32_t permanent = perm("b_group_is_permanent");
  const int32_t talk = perm("i_client_talk_power");

  EXPECT_EQ(manager->serverGroupAddPerm(dsg, permanent, 1), ERROR_invalid_permission_id);
  EXPECT_EQ(manager->serverGroupAddPerm(other, permanent, 1), 0u);
  EXPECT_EQ(rows("SELECT id1, perm_value FROM perm_server_group WHERE server_id = 4;"),
            (Rows{{std::to_string(other), "1"}}));

  log.clear();
  EXPECT_EQ(manager->getServerGroupPermission(999, static_cast<uint32_t>(talk)), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(manager->getChannelGroupPermission(999, static_cast<uint32_t>(talk)), 0);
  EXPECT_EQ(log.count("invalid instancechannelgroup: 999", LOG_ERROR), 1u);

  std::vector<PermissionItem> perms;
  EXPECT_EQ(manager->getServerGroupPerms(999, perms), ERROR_invalid_group_id);
  EXPECT_EQ(manager->getServerGroupPerms(other, perms), 0u);
  EXPECT_EQ(perms, (std::vector<PermissionItem>{{permanent, 1, false, false}}));

  uint64_t copied = 0;
  EXPECT_EQ(manager->copyServerGroup(kServer + 1, kServer, other, GroupType::Regular, 0, "Copy", copied),
            ERROR_invalid_parameter);
  EXPECT_EQ(manager->copyServerGroup(kServer, kServer, other, GroupType::Regular, 999, "Copy", copied),
            ERROR_invalid_group_id);
  ASSERT_EQ(manager->copyServerGroup(kServer, kServer, other, GroupType::Regular, 0, "Copy", copied), 0u);
  EXPECT_EQ(manager->getServerGroupName(copied), "Copy");
  EXPECT_EQ(manager->getServerGroupPermission(copied, static_cast<uint32_t>(permanent)), 1);
  // A template of the instance copied into this server.
  ASSERT_EQ(manager->copyServerGroup(0, kServer, 3, GroupType::Regular, 0, "Admins", copied), 0u);
  EXPECT_EQ(manager->getServerGroupType(copied), GroupType::Regular);
}

// One world of stored rows, then one case per line: which value the
// resolution gives a client in a channel.
TEST_P(PermissionManagerDb, ResolutionOverStoredRows) {
  const int32_t P = perm("i_client_talk_power");
  const int32_t SKIP = perm("b_client_skip_channelgroup_permissions");
  const int32_t END = perm("b_channel_group_inheritance_end");
  const int32_t UNSET = perm("i_client_max_idletime");

  const uint64_t gDef = group(serverStore, "Default", {{P, 11, false, false}});
  const uint64_t gHi = group(serverStore, "Hi", {{P, 75, false, false}});
  const uint64_t gNeg50 = group(serverStore, "Neg50", {{P, 50, true, false}});
  const uint64_t gNeg20 = group(serverStore, "Neg20", {{P, 20, true, false}});
  const uint64_t gNeg0 = group(serverStore, "Neg0", {{P, 0, true, false}});
  const uint64_t g10 = group(serverStore, "Ten", {{P, 10, false, false}});
  const uint64_t g75skip = group(serverStore, "Hi skip", {{P, 75, false, true}});
  const uint64_t gSkip = group(serverStore, "Skip", {{SKIP, 1, false, false}});
  const uint64_t gSkipNeg0 = group(serverStore, "Skip neg 0", {{SKIP, 0, true, false}});
  const uint64_t gSkipNeg1 = group(serverStore, "Skip neg 1", {{SKIP, 1, true, false}});
  const uint64_t gSkipNegM1 = group(serverStore, "Skip neg -1", {{SKIP, -1, true, false}});
  const uint64_t cgDef = group(channelStore, "Guest", {{P, 1, false, false}});
  const uint64_t cgA = group(channelStore, "A", {{P, 40, false, false}});
  const uint64_t cgB = group(channelStore, "B");

  // Channels: 1 <- 2 <- 3, and 10 <- 11 with the inheritance end on 11.
  const std::map<uint64_t, uint64_t> parentOf{{3, 2}, {2, 1}, {1, 0}, {11, 10}, {10, 0}};
  PermFlatMgr channelPerms(kServer, PermFlatMgr::Kind::channel);
  ASSERT_EQ(channelPerms.addChannelPerm(3, {P, 30, false, false}), 0u);
  ASSERT_EQ(channelPerms.addChannelPerm(11, {END, 1, false, false}), 0u);
  PermFlatMgr clientPerms(kServer, PermFlatMgr::Kind::client);
  PermFlatMgr channelClientPerms(kServer, PermFlatMgr::Kind::channelClient);

  std::map<std::string, uint64_t> clients;
  auto member = [&](const std::string& name, std::vector<uint64_t> gids) {
    clients[name] = client(name);
    for (uint64_t gid : gids)
      ASSERT_EQ(serverStore.addMember(kServer, 0, gid, clients[name], {.checkClient = false}), 0u);
  };
  auto channelMember = [&](const std::string& name, uint64_t channel, uint64_t gid) {
    ASSERT_EQ(channelStore.addMember(kServer, channel, gid, clients[name], {.checkClient = false}), 0u);
  };
  member("none", {});
  member("hi+neg50", {gHi, gNeg50});
  member("neg50+neg20", {gNeg50, gNeg20});
  member("neg0+hi", {gNeg0, gHi});
  member("inherits", {gHi});
  channelMember("inherits", 1, cgA);
  member("inherits+own", {gHi});
  channelMember("inherits+own", 1, cgA);
  ASSERT_EQ(channelClientPerms.addChannelClientPerm(3, clients["inherits+own"], {P, 5, false, false}), 0u);
  member("skipped", {gHi, gSkip});
  channelMember("skipped", 3, cgA);
  member("skipped+own", {gHi, gSkip});
  ASSERT_EQ(channelClientPerms.addChannelClientPerm(3, clients["skipped+own"], {P, 5, false, false}), 0u);
  member("ends", {});
  channelMember("ends", 10, cgA);
  member("two groups", {});
  channelMember("two groups", 10, cgA);
  member("entry skip", {g75skip});
  member("entry skip+neg0", {g75skip, gSkipNeg0});
  member("own clears skip", {gSkip});
  ASSERT_EQ(clientPerms.addClientPerm(clients["own clears skip"], {P, 33, false, false}), 0u);
  member("own 0 keeps skip", {gHi, gSkip});
  ASSERT_EQ(clientPerms.addClientPerm(clients["own 0 keeps skip"], {SKIP, 0, false, false}), 0u);
  member("channel 0", {});
  ASSERT_EQ(channelClientPerms.addChannelClientPerm(0, clients["channel 0"], {P, 9, false, false}), 0u);
  member("neg1+neg0", {gHi, gSkipNeg1, gSkipNeg0});
  member("neg1+neg-1", {gHi, gSkipNeg1, gSkipNegM1});
  member("neg0+set", {gHi, gSkipNeg0, gSkip});
  member("10,75,75skip", {g10, gHi, g75skip});
  member("no group in channel", {gHi});
  channelMember("no group in channel", 3, cgB);

  auto manager = load(gDef, cgDef, 0);
  // A second group in one channel cannot be stored; it can be held.
  ASSERT_EQ(manager->channelGroups().addMember(kServer, 10, cgB, clients["two groups"],
                                               {.writeToDatabase = false, .checkClient = false}),
            0u);
  const PermissionManager::ParentLookup parents = [&](uint64_t id) { return parentOf.at(id); };

  struct Case {
    const char* client;
    uint64_t channel;
    int32_t permission;
    int32_t start;
    int32_t expected;
  };
  const Case cases[] = {
      {"none", 0, P, 0, 11},         // the default server group
      {"none", 0, UNSET, 7, 7},      // nothing set: the start value
      {"hi+neg50", 0, P, 0, 50},     // a negated entry beats higher ones
      {"neg50+neg20", 0, P, 0, 20},  // the lowest negated entry
      {"neg0+hi", 0, P, 0, 0},       // negated 0 beats any positive value
      {"none", 0, P, 7, 11},         // the start value takes no part
      {"inherits", 3, P, 0, 40},     // channel 30, then the parent's group 40
      {"inherits", 1, P, 0, 40},
      {"inherits+own", 3, P, 0, 5},  // the client's setting in the channel last
      {"skipped", 3, P, 0, 75},      // skip: channel and channel group left out
      {"skipped+own", 3, P, 0, 5},   // the setting in the channel still applies
      {"ends", 10, P, 0, 40},
      {"ends", 11, P, 0, 1},            // inheritance end: the default channel group
      {"two groups", 10, P, 0, 1},      // two groups in one channel: the default
      {"entry skip", 3, P, 0, 75},      // the chosen entry's skip
      {"entry skip+neg0", 3, P, 0, 1},  // a negated skip of 0 clears the entry's skip
      {"own clears skip", 0, P, 0, 33},
      {"own clears skip", 3, P, 0, 1},  // own setting without skip clears the groups' skip
      {"own 0 keeps skip", 3, P, 0, 75},
      {"channel 0", 0, P, 0, 9},  // channel-client lookup under channel 0
      {"neg1+neg0", 3, P, 0, 1},
      {"neg1+neg-1", 3, P, 0, 75},
      {"neg0+set", 3, P, 0, 1},
      {"10,75,75skip", 3, P, 0, 1},          // the first 75 (no skip) is chosen
      {"no group in channel", 3, P, 0, 30},  // the channel's own value when the group has none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager->resolvePermission(clients.at(c.client), c.channel, static_cast<uint32_t>(c.permission), &parents,
                                         c.start),
              c.expected)
        << c.client << " in channel " << c.channel;
  }
  EXPECT_EQ(manager->getClientServerGroupText(clients["none"]), std::to_string(gDef));
  EXPECT_EQ(manager->getClientServerGroupText(clients["hi+neg50"]), std::to_string(gHi) + "," + std::to_string(gNeg50));
  EXPECT_EQ(manager->findClientChannelGroup(3, clients["inherits"], &parents), std::make_pair(uint64_t{1}, cgA));
  EXPECT_EQ(manager->findClientChannelGroup(0, clients["inherits"], &parents), std::make_pair(uint64_t{0}, cgDef));
}

TEST_P(PermissionManagerDb, AFailedFirstInstanceLoadLeavesNoShare) {
  script("permission_load_server_and_channel_group_total.sql", "SELECT group_id FROM no_such_table;");
  db->scriptCache().clear();
  ResultCode error = 0;
  auto manager = std::make_unique<PermissionManager>(kServer, 0, 0, 0, 0, error);
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(PermissionManager::instanceStoresLoaded());
  manager.reset();
  EXPECT_FALSE(PermissionManager::instanceStoresLoaded());
}

// The instance's query groups count before the server's own groups; the
// instance-level manager and the guest query client get the guest query
// group.
TEST_P(PermissionManagerDb, InstanceGroupsComeFirstAndTheGuestQueryGroupIsAdded) {
  const int32_t P = perm("i_client_talk_power");
  const uint64_t dsg = group(serverStore, "Guest", {{P, 11, false, false}});
  const uint64_t same = group(serverStore, "Same", {{P, 75, false, false}});
  const uint64_t dcg = group(channelStore, "Guest");
  const uint64_t guest = client("ServerQuery Guest");
  const uint64_t both = client("both");
  constexpr uint64_t kGuestQueryGroup = 1, kAdminQueryGroup = 2, kServerAdmin = 1, kNobody = 555;

  ResultCode error = 99;
  PermissionManager instance(0, 0, kGuestQueryGroup, 0, 0, error);
  ASSERT_EQ(error, 0u);
  auto server = std::make_unique<PermissionManager>(kServer, guest, dsg, dcg, 0, error);
  ASSERT_EQ(error, 0u);
  ASSERT_EQ(instance.serverGroupAddPerm(kGuestQueryGroup, P, 3), 0u);
  ASSERT_EQ(instance.serverGroupAddPerm(kAdminQueryGroup, P, 75, {.skip = true}), 0u);
  ASSERT_EQ(server->serverGroupAddClient(kAdminQueryGroup, both), 0u);
  ASSERT_EQ(server->serverGroupAddClient(same, both), 0u);
  ASSERT_EQ(server->channelPerms().addChannelPerm(9, {P, 30, false, false}), 0u);

  struct Case {
    const char* what;
    PermissionManager* manager;
    uint64_t cldbid;
    uint64_t channel;
    int32_t start;
    int32_t expected;
  };
  const Case cases[] = {
      {"no memberships on the instance: the guest query group", &instance, kNobody, 0, 7, 3},
      {"the serveradmin login's query group", &instance, kServerAdmin, 0, 0, 75},
      {"guest query client: default group and guest query group", server.get(), guest, 0, 0, 11},
      // Both groups give 75; the instance's comes first and brings its skip,
      // so the channel's 30 is left out.
      {"ties keep the instance group", server.get(), both, 9, 0, 75},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.manager->resolvePermission(c.cldbid, c.channel, static_cast<uint32_t>(P), nullptr, c.start), c.expected)
        << c.what;
  EXPECT_EQ(instance.getClientServerGroupText(kNobody), "1");
  EXPECT_EQ(server->getClientServerGroups(guest), (std::set<uint64_t>{kGuestQueryGroup, dsg}));
  EXPECT_EQ(server->getClientServerGroups(both), (std::set<uint64_t>{kAdminQueryGroup, same}));
}

INSTANTIATE_TEST_SUITE_P(Plugins, PermissionManagerDb, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
