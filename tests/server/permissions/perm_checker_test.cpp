// The questions asked about an acting party (a voice client, the server, a
// database id, a server group) and the grant check every permission change
// runs first: on a stored server whose tree holds channels of every kind,
// with fresh clients whose relevant permissions start at 0.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/permissions/perm_checker.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;
using Lock = VirtualServerBase::ServerLock;

// The lookup yields an unsigned id, while PermissionItem and the group functions are given an
// int32_t, which is why the call sites cast the result.
uint32_t perm(const char* name) { return getPermissionIdByName(name); }

// Every permission a case below sets; new clients start with all at 0 so
// that no default group decides a case.
const char* const kReadPermissions[] = {"i_channel_join_power",
                                        "i_channel_needed_join_power",
                                        "b_channel_join_permanent",
                                        "b_channel_join_semi_permanent",
                                        "b_channel_join_temporary",
                                        "i_channel_modify_power",
                                        "i_channel_needed_modify_power",
                                        "i_channel_delete_power",
                                        "i_channel_needed_delete_power",
                                        "b_channel_delete_flag_force",
                                        "b_channel_delete_permanent",
                                        "b_channel_delete_semi_permanent",
                                        "b_channel_delete_temporary",
                                        "i_channel_subscribe_power",
                                        "i_channel_needed_subscribe_power",
                                        "i_channel_description_view_power",
                                        "i_channel_needed_description_view_power",
                                        "i_ft_file_upload_power",
                                        "i_ft_needed_file_upload_power",
                                        "i_ft_file_download_power",
                                        "i_ft_needed_file_download_power",
                                        "i_ft_file_delete_power",
                                        "i_ft_needed_file_delete_power",
                                        "i_ft_file_rename_power",
                                        "i_ft_needed_file_rename_power",
                                        "i_ft_file_browse_power",
                                        "i_ft_needed_file_browse_power",
                                        "i_ft_directory_create_power",
                                        "i_ft_needed_directory_create_power",
                                        "i_channel_permission_modify_power",
                                        "b_client_is_sticky",
                                        "b_client_ignore_sticky",
                                        "i_client_move_power",
                                        "i_client_needed_move_power",
                                        "i_client_kick_from_server_power",
                                        "i_client_needed_kick_from_server_power",
                                        "i_client_kick_from_channel_power",
                                        "i_client_needed_kick_from_channel_power",
                                        "b_client_ignore_bans",
                                        "i_client_ban_power",
                                        "i_client_needed_ban_power",
                                        "i_client_ban_max_bantime",
                                        "i_client_private_textmessage_power",
                                        "i_client_needed_private_textmessage_power",
                                        "i_client_poke_power",
                                        "i_client_needed_poke_power",
                                        "i_client_whisper_power",
                                        "i_client_needed_whisper_power",
                                        "i_client_complain_power",
                                        "i_client_needed_complain_power",
                                        "i_client_permission_modify_power",
                                        "i_client_needed_permission_modify_power",
                                        "i_group_member_add_power",
                                        "i_group_member_remove_power",
                                        "b_serverinstance_modify_querygroup",
                                        "i_permission_modify_power",
                                        "b_permission_modify_power_ignore",
                                        "i_group_modify_power",
                                        "i_group_auto_update_max_value"};

// "home" (default, permanent), "perm" with "semi" below it, "temp", and
// "other", semi-permanent in a branch of its own.
enum Place { kEverywhere, kHome, kPerm, kSemi, kTemp, kOther };

// Tests put clients in the tree with join, change single permissions with grant, then put the
// question to a PermChecker while holding the server lock. join and grant take that lock
// themselves and are also called with it already held, so it has to be re-enterable by the same
// thread.
class PermCheckerTest : public VirtualServerDatabase {
 protected:
  // Hands out the address of the map entry for "home", through which the base setup delivers that
  // channel's id. Map entries stay in place when others are inserted, so the pointer remains valid
  // while SetUp adds the remaining channels.
  std::vector<StartChannel> startChannels() override { return {{&channelIds[kHome]}}; }

  // The base setup has to run first because it provides the server and the "home" channel that the
  // rest builds on.
  void SetUp() override {
    VirtualServerDatabase::SetUp();
    // Without a usable database there is no server to add channels to, so the tree is left
    // unbuilt.
    if (!ready()) return;
    channelIds[kPerm] = addChannel(0, "perm", channel_prop::channel_flag_permanent);
    // Uses the id stored one step earlier as the parent, so "perm" must be created before "semi".
    // The inheritance test depends on this parent link.
    channelIds[kSemi] = addChannel(channelIds[kPerm], "semi", channel_prop::channel_flag_semi_permanent);
    // A temporary channel is one with neither the permanent nor the semi-permanent flag, hence the
    // 0.
    channelIds[kTemp] = addChannel(0, "temp", 0);
    channelIds[kOther] = addChannel(0, "other", channel_prop::channel_flag_semi_permanent);
  }

  // A client of the tree with every read permission at 0; `type` 1 makes it a
  // ServerQuery client.
  Client& join(Place place, int32_t type = 0) {
    // The running counter gives each client a string of its own ("c1", "c2" and so on), so several
    // clients can share a channel within one test.
    const uint16_t id = vstest::addTreeClient(*server, channelIds[place], "c" + std::to_string(++joined), "", type);
    Lock lock(*server);
    Client& client = *server->chanClients()->getClient(id);
    // Writes real rows with value 0 in the client's own permissions, which take the place of
    // whatever its groups would give. A later grant of the same name replaces the 0.
    for (const char* permission : kReadPermissions) grant(client, permission, 0);
    return client;
  }

  // Not skipping: channel settings and channel groups still count.
  void grant(const Client& client, const char* name, int32_t value, Place place = kEverywhere) {
    const PermissionItem item{static_cast<int32_t>(perm(name)), value, false, false};
    Lock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    // A grant for kEverywhere becomes a client permission that counts in each channel. A grant for
    // a named place becomes a channel client permission, which counts only there and takes
    // precedence over the general one: with 5 everywhere and 1 in "temp", the client has 1 in
    // "temp" and 5 in "home".
    const ResultCode error =
        place == kEverywhere
            ? permissions.clientPerms().addClientPerm(client.getDatabaseID(), item)
            : permissions.channelClientPerms().addChannelClientPerm(channelIds[place], client.getDatabaseID(), item);
    // A failed assertion in a helper leaves only the helper. The test is marked as failed but
    // carries on with its next statement.
    ASSERT_EQ(error, ERROR_ok) << name;
  }

  // The checker works on the server's live permission manager and client tree, so callers keep the
  // server lock for as long as they use it.
  PermChecker as(const Client& client) {
    return PermChecker::forClient(client, server->permissionManager(), *server->chanClients());
  }
  PermChecker asServer() { return PermChecker::unrestricted(server->permissionManager(), *server->chanClients()); }
  // Returns a raw pointer into the live tree. Callers hold the server lock across both the lookup
  // and the use of the result.
  Channel* channel(Place place) { return server->chanClients()->getChannel(channelIds[place]); }

  // "home" is filled in by the base setup through the pointer from startChannels, the others by
  // SetUp. kEverywhere is not a channel and has no entry, so it must not be passed where a channel
  // is looked up.
  std::map<Place, uint64_t> channelIds;
  int joined = 0;
};

// The unrestricted party holds no permission values, so its answers come from what kind of party
// it is and not from comparing powers. The exceptions are the questions that make sense only for a
// client or that depend on the target.
TEST_P(PermCheckerTest, TheServerPassesEverythingButJoinBanAndPokingAQueryClient) {
  Client& voice = join(kHome);
  Client& query = join(kHome, 1);
  Lock lock(*server);
  PermChecker checker = asServer();
  // Each read gives 0 for the server, whether general, in a channel or about a target. Code that
  // compares these numbers itself would therefore treat the server as having no power; the
  // yes-or-no questions have to be used instead.
  EXPECT_EQ(checker.getPermission(perm("i_client_talk_power")), 0);
  EXPECT_EQ(checker.getPermissionInChannel(channelIds[kHome], perm("i_channel_join_power")), 0);
  EXPECT_EQ(checker.getTargetPermission(voice.getDatabaseID(), 0, perm("i_client_needed_move_power")), 0);
  // The channel bits run from 1 to 4096 and add up to 8191; without join that leaves 8190. The
  // kind of channel makes no difference to the server.
  for (Place place : {kHome, kPerm, kSemi, kTemp}) {
    // Every channel bit except join (1).
    EXPECT_EQ(checker.channelHintFlags(channel(place)), 8190u) << place;
  }
  // Every client bit except ban (4); poke (32) only for the voice client.
  EXPECT_EQ(checker.clientHintFlags(&voice), 507u);
  // All client bits from 1 to 256 add up to 511. Taking off ban (4) gives 507 for the voice
  // client, and taking off poke (32) as well gives 475 for the query client.
  EXPECT_EQ(checker.clientHintFlags(&query), 475u);
  EXPECT_TRUE(checker.canAddToServerGroup(voice.getDatabaseID(), 8));
  EXPECT_TRUE(checker.canRemoveFromServerGroup(voice.getDatabaseID(), 8));
  // Being unrestricted does not help against a target that does not exist: an unknown channel id
  // is refused, and a null channel or client gives an empty set of bits.
  EXPECT_FALSE(checker.canModifyChannel(999999));
  EXPECT_EQ(checker.channelHintFlags(nullptr), 0u);
  EXPECT_EQ(checker.clientHintFlags(nullptr), 0u);
}

// Each case compares the whole set of bits, so a change that wrongly turns on or off a right the
// case is not about also fails it.
TEST_P(PermCheckerTest, ChannelRowsCompareOwnPowersWithTheNeededValuesOfThePlace) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int32_t>> grants;
    std::vector<std::pair<const char*, int32_t>> onChannel;  // set on the case's channel
    uint32_t flags;
  };
  // With nothing held and nothing needed the plain rows pass: modify (2),
  // subscribe (16), description view (32), channel permission modify (4096).
  const uint32_t plain = 2 + 16 + 32 + 4096;
  // plain is 4146. Join (1), forced delete (4), delete (8) and the file rights (64 to 2048) are
  // absent from it because they need something held even when nothing is demanded. With join power
  // 10 against a needed 10 and the matching flag the result is 4147; with power 9 it stays 4146.
  // With all six file powers at 1 it is 4146 + 4032 = 8178.
  const Case cases[] = {
      {"nothing held", {}, {}, plain},
      {"a file power of 0 never passes, even against 0", {{"i_ft_file_upload_power", 0}}, {}, plain},
      {"file powers that are set pass against 0",
       {{"i_ft_file_upload_power", 1},
        {"i_ft_file_download_power", 1},
        {"i_ft_file_delete_power", 1},
        {"i_ft_file_rename_power", 1},
        {"i_ft_file_browse_power", 1},
        {"i_ft_directory_create_power", 1}},
       {},
       plain + 64 + 128 + 256 + 512 + 1024 + 2048},
      {"a file power below the channel's needed power",
       {{"i_ft_file_upload_power", 5}},
       {{"i_ft_needed_file_upload_power", 6}},
       plain},
      {"join needs the power and the flag of the channel's kind",
       {{"i_channel_join_power", 10}, {"b_channel_join_semi_permanent", 1}},
       {{"i_channel_needed_join_power", 10}},
       plain + 1},
      {"join power below the needed",
       {{"i_channel_join_power", 9}, {"b_channel_join_semi_permanent", 1}},
       {{"i_channel_needed_join_power", 10}},
       plain},
      {"the permanent join flag does not open a semi-permanent channel",
       {{"i_channel_join_power", 10}, {"b_channel_join_permanent", 1}},
       {},
       plain},
      {"delete needs the flag of the channel's kind, forced also the force flag",
       {{"b_channel_delete_semi_permanent", 1}, {"b_channel_delete_flag_force", 1}},
       {},
       plain + 4 + 8},
      {"delete without the force flag", {{"b_channel_delete_semi_permanent", 1}}, {}, plain + 8},
      {"modify power below the needed",
       {{"i_channel_modify_power", 4}},
       {{"i_channel_needed_modify_power", 5}},
       plain - 2},
      {"modify power reaching the needed",
       {{"i_channel_modify_power", 5}},
       {{"i_channel_needed_modify_power", 5}},
       plain},
      {"subscribe and description view powers below",
       {},
       {{"i_channel_needed_subscribe_power", 1}, {"i_channel_needed_description_view_power", 1}},
       plain - 16 - 32},
      {"channel permission modify reads the value set on the channel",
       {{"i_channel_permission_modify_power", 2}},
       {{"i_channel_needed_permission_modify_power", 3}},
       plain - 4096},
  };
  // Numbers the channels so that each sibling below "perm" gets a different name.
  int number = 0;
  for (const Case& c : cases) {
    // A fresh semi-permanent channel per case so channel settings don't pile up.
    const uint64_t id =
        addChannel(channelIds[kPerm], "case" + std::to_string(++number), channel_prop::channel_flag_semi_permanent);
    // The actor stays in "home" while the question is about another channel, so the values must be
    // resolved in the channel asked about and not where the actor is. A new actor per case keeps
    // earlier grants out.
    Client& actor = join(kHome);
    for (const auto& [name, value] : c.grants) grant(actor, name, value);
    Lock lock(*server);
    // The actor's own row for a needed power is 0, yet the value set on the channel has to win.
    // With upload power 5 against the 6 set here, bit 64 stays off; if the actor's 0 were used, it
    // would be on.
    for (const auto& [name, value] : c.onChannel) {
      const PermissionItem item{static_cast<int32_t>(perm(name)), value, false, false};
      ASSERT_EQ(server->permissionManager().channelPerms().addChannelPerm(id, item), ERROR_ok);
    }
    EXPECT_EQ(as(actor).channelHintFlags(server->chanClients()->getChannel(id)), c.flags) << c.what;
  }
}

// Here two parties are involved: the actor's powers are compared with the needed powers of the
// target, and both are resolved in the channel the target is in.
TEST_P(PermCheckerTest, ClientRowsTakeTheTargetsChannelAsThePlace) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int32_t>> actor;
    std::vector<std::pair<const char*, int32_t>> target;
    uint32_t flags;
  };
  // Against a target with all needed powers at 0, the plain rows pass:
  // kick (1, 2), move (8), text (16), poke (32), whisper (64), complain (128),
  // client permission modify (256).
  const uint32_t plain = 1 + 2 + 8 + 16 + 32 + 64 + 128 + 256;
  // plain is 507, which is all client bits except ban (4). Ban is off by default because a maximum
  // ban time of 0 allows no ban at all, while -1 and positive values do, giving 511. A sticky
  // target loses only move, giving 507 - 8 = 499. In the last case eight needed powers of 1 face
  // powers of 0, which clears all eight remaining bits.
  const Case cases[] = {
      {"nothing held, nothing needed: no ban, max ban time 0", {}, {}, plain},
      {"ban with max ban time -1", {{"i_client_ban_max_bantime", -1}}, {}, plain + 4},
      {"ban with a positive max ban time", {{"i_client_ban_max_bantime", 60}}, {}, plain + 4},
      {"a target that ignores bans", {{"i_client_ban_max_bantime", -1}}, {{"b_client_ignore_bans", 1}}, plain},
      {"ban power below the needed",
       {{"i_client_ban_max_bantime", -1}, {"i_client_ban_power", 1}},
       {{"i_client_needed_ban_power", 2}},
       plain},
      {"a sticky target cannot be moved", {}, {{"b_client_is_sticky", 1}}, plain - 8},
      {"unless the mover ignores stickiness", {{"b_client_ignore_sticky", 1}}, {{"b_client_is_sticky", 1}}, plain},
      {"move power below the needed", {{"i_client_move_power", 1}}, {{"i_client_needed_move_power", 2}}, plain - 8},
      {"every needed power above the actor's",
       {},
       {{"i_client_needed_kick_from_server_power", 1},
        {"i_client_needed_kick_from_channel_power", 1},
        {"i_client_needed_private_textmessage_power", 1},
        {"i_client_needed_poke_power", 1},
        {"i_client_needed_whisper_power", 1},
        {"i_client_needed_complain_power", 1},
        {"i_client_needed_permission_modify_power", 1},
        {"i_client_needed_move_power", 1}},
       0},
  };
  for (const Case& c : cases) {
    // Both clients are new in each case, so a flag such as stickiness from one case cannot decide
    // the next.
    Client& actor = join(kHome);
    Client& target = join(kTemp);
    for (const auto& [name, value] : c.actor) grant(actor, name, value);
    for (const auto& [name, value] : c.target) grant(target, name, value);
    Lock lock(*server);
    EXPECT_EQ(as(actor).clientHintFlags(&target), c.flags) << c.what;
  }
  // The actor's power counts in the target's channel.
  Client& actor = join(kHome);
  Client& target = join(kTemp);
  grant(actor, "i_client_kick_from_channel_power", 5);
  // In "home" the actor's 5 would reach the needed 3, but in "temp" this row lowers it to 1. The
  // refusal below therefore shows that the target's channel was used.
  grant(actor, "i_client_kick_from_channel_power", 1, kTemp);
  grant(target, "i_client_needed_kick_from_channel_power", 3);
  Lock lock(*server);
  EXPECT_FALSE(as(actor).canKickFromChannel(&target));
  // A ServerQuery client is never poked.
  Client& query = join(kHome, 1);
  // Both poke powers are 0, a comparison that passes for a voice client, so the refusal rests on
  // the target's type alone.
  EXPECT_FALSE(as(actor).canPoke(&query));
}

// The client's move power is 0 against its own needed 50, which would stop anyone else with that
// power from moving it. The comparison is skipped when actor and target are the same client.
TEST_P(PermCheckerTest, MovingOneselfIgnoresMovePowersButNotStickiness) {
  Client& self = join(kHome);
  grant(self, "i_client_needed_move_power", 50);
  grant(self, "i_channel_join_power", 1);
  grant(self, "b_channel_join_temporary", 1);
  {
    Lock lock(*server);
    EXPECT_TRUE(as(self).canMoveClient(&self));
    EXPECT_TRUE(as(self).canJoinChannel(channel(kTemp)));
    // Only a client joins: the server and a database id never do.
    EXPECT_FALSE(asServer().canJoinChannel(channel(kTemp)));
    // This database id has the very same grants as the client that was just let in, so the refusal
    // depends on the kind of party and not on permission values.
    EXPECT_FALSE(
        PermChecker::forDatabaseId(self.getDatabaseID(), 0, server->permissionManager(), *server->chanClients())
            .canJoinChannel(channel(kTemp)));
  }
  // Set only after the first round of checks, so "temp" is known to have been open to this client.
  // Its b_client_ignore_sticky is still 0 from join.
  grant(self, "b_client_is_sticky", 1);
  Lock lock(*server);
  EXPECT_FALSE(as(self).canMoveClient(&self));
  // The mask picks out the join bit, since stickiness leaves the others alone. "temp" is the
  // telling channel: the client holds no join flag for the other kinds and could not enter them
  // anyway.
  for (Place place : {kHome, kPerm, kSemi, kTemp}) EXPECT_EQ(as(self).channelHintFlags(channel(place)) & 1, 0u);
}

TEST_P(PermCheckerTest, JoinInAnotherBranchInheritsTheChannelGroupOfThatBranch) {
  // A channel group granting the semi-permanent join flag, given to the
  // client in "perm": "semi" below it inherits the group, "other" does not.
  Client& self = join(kHome);
  // Covers the power half of the join rule. The semi-permanent flag stays 0 in the client's own
  // rows, so it can come only from the channel group, whose 1 counts over that 0.
  grant(self, "i_channel_join_power", 1);
  Lock lock(*server);
  PermissionManager& permissions = server->permissionManager();
  uint64_t group = 0;
  // Fills in the id of the new group, which the two following calls need.
  ASSERT_EQ(permissions.channelGroups().addGroup("joiners", GroupType::Regular, group, true), ERROR_ok);
  ASSERT_EQ(permissions.channelGroupAddPerm(group, static_cast<int32_t>(perm("b_channel_join_semi_permanent")), 1),
            ERROR_ok);
  // The membership is recorded for "perm" although the client is in "home", so the check has to
  // look up the group by the destination and not by the client's current channel.
  ASSERT_EQ(permissions.channelGroupSetClient(group, channelIds[kPerm], self.getDatabaseID(), false), ERROR_ok);
  EXPECT_TRUE(as(self).canJoinChannel(channel(kSemi)));
  // "other" is semi-permanent just like "semi" and asks for no more power, so the branch is the
  // only difference between the two answers.
  EXPECT_FALSE(as(self).canJoinChannel(channel(kOther)));
}

// Goes through the conditions one at a time: each refusal is followed by the grant that lifts it,
// so the order of the steps matters and later checks rely on earlier grants.
TEST_P(PermCheckerTest, ServerGroupMembershipChecks) {
  Client& target = join(kHome);
  uint64_t needsOne = 0;
  uint64_t queryGroup = 0;
  uint64_t actorGroup = 0;
  {
    Lock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    ASSERT_EQ(permissions.serverGroups().addGroup("needs one", GroupType::Regular, needsOne, true), ERROR_ok);
    // The needed power is set on the group to be joined, while the power compared with it belongs
    // to the acting party.
    ASSERT_EQ(
        permissions.serverGroupAddPerm(needsOne, static_cast<int32_t>(perm("i_group_needed_member_add_power")), 1),
        ERROR_ok);
    ASSERT_EQ(permissions.serverGroups().addGroup("query", GroupType::Query, queryGroup, true), ERROR_ok);
    ASSERT_EQ(permissions.serverGroups().addGroup("actor", GroupType::Regular, actorGroup, true), ERROR_ok);
  }
  Lock lock(*server);
  // This one checker is kept through all the grants that follow and its answers change with them,
  // so it reads permissions when asked and not when created.
  PermChecker group = PermChecker::forServerGroup(actorGroup, server->permissionManager(), *server->chanClients());
  // A group without the add power adds nobody where 1 is needed.
  EXPECT_FALSE(group.canAddToServerGroup(target.getDatabaseID(), needsOne));
  // Adding and removing are separate rights with separate powers: the demand placed on adding does
  // not block a removal.
  EXPECT_TRUE(group.canRemoveFromServerGroup(target.getDatabaseID(), needsOne));
  ASSERT_EQ(server->permissionManager().serverGroupAddPerm(actorGroup,
                                                           static_cast<int32_t>(perm("i_group_member_add_power")), 1),
            ERROR_ok);
  // The acting group's 1 now reaches the needed 1; equal values are enough.
  EXPECT_TRUE(group.canAddToServerGroup(target.getDatabaseID(), needsOne));
  // A query group also needs b_serverinstance_modify_querygroup.
  EXPECT_FALSE(group.canAddToServerGroup(target.getDatabaseID(), queryGroup));
  ASSERT_EQ(server->permissionManager().serverGroupAddPerm(
                actorGroup, static_cast<int32_t>(perm("b_serverinstance_modify_querygroup")), 1),
            ERROR_ok);
  EXPECT_TRUE(group.canAddToServerGroup(target.getDatabaseID(), queryGroup));
  // The target's needed permission modify power is compared last.
  const PermissionItem needed{static_cast<int32_t>(perm("i_client_needed_permission_modify_power")), 1, false, false};
  // Replaces the 0 that join wrote. The acting group has no client permission modify power, so 0
  // against 1 now refuses the same addition that passed earlier.
  ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(target.getDatabaseID(), needed), ERROR_ok);
  EXPECT_FALSE(group.canAddToServerGroup(target.getDatabaseID(), needsOne));
  // The server passes both hurdles at once, the query group's extra right and the target's needed
  // power, without holding anything.
  EXPECT_TRUE(asServer().canAddToServerGroup(target.getDatabaseID(), queryGroup));
}

// The check has two stages. First the actor needs a grant for the permission that its modify power
// covers; then, for permissions that are powers themselves, the new value may not exceed what the
// actor has. Which error comes back depends on the permission being changed.
TEST_P(PermCheckerTest, TheGrantCheck) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int32_t>> held;
    const char* permission;
    int32_t value;
    uint32_t expected;
  };
  // The grant of 75 is within the modify power of 75. It decides only whether the permission may
  // be changed, not how high: the first case sets 100 with it.
  const std::vector<std::pair<const char*, int32_t>> granter = {{"i_permission_modify_power", 75},
                                                                {"i_needed_modify_power_client_talk_power", 75}};
  // The ignore flag lifts the first stage only, so the own-value limits still apply: 11 against a
  // held 10 is refused, as is auto-update type 3 against a maximum of 2. Changing a grant is
  // itself limited by the modify power, so 51 against 50 fails even though no own-power row of
  // another permission is involved.
  const Case cases[] = {
      {"a held grant", granter, "i_client_talk_power", 100, ERROR_ok},
      {"no grant held at all",
       {{"i_permission_modify_power", 75}},
       "i_client_talk_power",
       1,
       ERROR_insufficient_permission_modify_power},
      {"no modify power",
       {{"i_needed_modify_power_client_talk_power", 75}},
       "i_client_talk_power",
       1,
       ERROR_insufficient_permission_modify_power},
      {"the grant above the modify power",
       {{"i_permission_modify_power", 74}, {"i_needed_modify_power_client_talk_power", 75}},
       "i_client_talk_power",
       1,
       ERROR_insufficient_permission_modify_power},
      {"the ignore flag skips the grant step",
       {{"b_permission_modify_power_ignore", 1}},
       "i_client_talk_power",
       1,
       ERROR_ok},
      {"but not the own-power rows",
       {{"b_permission_modify_power_ignore", 1}, {"i_group_modify_power", 10}},
       "i_group_needed_modify_power",
       11,
       ERROR_insufficient_group_modify_power},
      {"group needed modify power above one's own: 2569",
       {{"b_permission_modify_power_ignore", 1}, {"i_group_modify_power", 10}},
       "i_group_needed_modify_power",
       11,
       ERROR_insufficient_group_modify_power},
      {"client permission modify power above one's own: 2569",
       {{"b_permission_modify_power_ignore", 1}, {"i_client_permission_modify_power", 10}},
       "i_client_permission_modify_power",
       11,
       ERROR_insufficient_group_modify_power},
      {"client needed permission modify power above one's own: 2570",
       {{"b_permission_modify_power_ignore", 1}, {"i_client_permission_modify_power", 10}},
       "i_client_needed_permission_modify_power",
       11,
       ERROR_insufficient_permission_modify_power},
      {"channel needed modify power above the channel modify power",
       {{"b_permission_modify_power_ignore", 1}, {"i_channel_modify_power", 10}},
       "i_channel_needed_modify_power",
       11,
       ERROR_insufficient_permission_modify_power},
      {"permission modify power above one's own",
       {{"b_permission_modify_power_ignore", 1}, {"i_permission_modify_power", 10}},
       "i_permission_modify_power",
       11,
       ERROR_insufficient_permission_modify_power},
      {"auto-update type 3 needs max value 3",
       {{"b_permission_modify_power_ignore", 1}, {"i_group_auto_update_max_value", 2}},
       "i_group_auto_update_type",
       3,
       ERROR_insufficient_group_modify_power},
      {"auto-update type 3 with max value 3",
       {{"b_permission_modify_power_ignore", 1}, {"i_group_auto_update_max_value", 3}},
       "i_group_auto_update_type",
       3,
       ERROR_ok},
      {"a grant id above the modify power",
       {{"i_permission_modify_power", 50}},
       "i_needed_modify_power_client_talk_power",
       51,
       ERROR_insufficient_permission_modify_power},
      {"the channel modify power ceiling",
       {{"b_permission_modify_power_ignore", 1}, {"i_channel_modify_power", 5}},
       "i_channel_modify_power",
       6,
       ERROR_insufficient_permission_modify_power},
      {"a delete passes 0", granter, "i_client_talk_power", 0, ERROR_ok},
  };
  for (const Case& c : cases) {
    Client& actor = join(kHome);
    for (const auto& [name, value] : c.held) grant(actor, name, value);
    // The actor is named by its database id and the channel is passed in, so the answer does not
    // depend on where the client is.
    EXPECT_EQ(server->permissions().checkPermissionGrant(actor.getDatabaseID(), channelIds[kHome], perm(c.permission),
                                                         c.value),
              c.expected)
        << c.what;
    // The second entry point has to give the same code for the same input in each case.
    EXPECT_EQ(server->permissions().canModifyPermission(actor.getDatabaseID(), channelIds[kHome], perm(c.permission),
                                                        c.value),
              c.expected)
        << c.what;
  }
  // Values are resolved in the given channel.
  Client& actor = join(kHome);
  for (const auto& [name, value] : granter) grant(actor, name, value);
  // Lowers the modify power to 0 in "temp" alone. The grant of 75 is then above it and the change
  // is refused there, although the same actor has 75 elsewhere.
  grant(actor, "i_permission_modify_power", 0, kTemp);
  EXPECT_EQ(server->permissions().checkPermissionGrant(actor.getDatabaseID(), channelIds[kTemp],
                                                       perm("i_client_talk_power"), 1),
            ERROR_insufficient_permission_modify_power);
}

// Runs on the first schema backend only; backendName turns the parameter into a readable part of
// the test name.
INSTANTIATE_TEST_SUITE_P(Sqlite, PermCheckerTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
