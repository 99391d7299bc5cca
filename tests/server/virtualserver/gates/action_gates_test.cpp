// The gates asked before a client kicks, moves clients or channels, writes
// text messages, reads connection information or addresses, subscribes to
// a channel or whispers: on a stored server whose tree holds channels of
// every kind and depth, with the permissions each case needs granted to
// fresh clients.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/recording_receive.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver_fixture.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

using vstest::VirtualServerDatabase;
using Lock = VirtualServerBase::ServerLock;

// Every permission a gate reads; new clients start with all of them at 0 so
// that no default group decides a case.
const char* const kGatePermissions[] = {"i_client_kick_from_channel_power",
                                        "i_client_needed_kick_from_channel_power",
                                        "i_client_kick_from_server_power",
                                        "i_client_needed_kick_from_server_power",
                                        "b_client_is_sticky",
                                        "b_client_ignore_sticky",
                                        "i_client_move_power",
                                        "i_client_needed_move_power",
                                        "i_channel_join_power",
                                        "i_channel_needed_join_power",
                                        "b_channel_join_permanent",
                                        "b_channel_join_semi_permanent",
                                        "b_channel_join_temporary",
                                        "b_channel_join_ignore_password",
                                        "b_channel_join_ignore_maxclients",
                                        "i_channel_modify_power",
                                        "i_channel_needed_modify_power",
                                        "b_channel_create_child",
                                        "i_channel_max_depth",
                                        "i_channel_min_depth",
                                        "b_channel_modify_parent",
                                        "i_client_private_textmessage_power",
                                        "i_client_needed_private_textmessage_power",
                                        "b_client_channel_textmessage_send",
                                        "b_client_server_textmessage_send",
                                        "b_virtualserver_connectioninfo_view",
                                        "b_client_remoteaddress_view",
                                        "i_channel_subscribe_power",
                                        "i_channel_needed_subscribe_power",
                                        "i_client_max_channel_subscriptions",
                                        "i_client_whisper_power",
                                        "i_client_needed_whisper_power"};

// The tables hold permissions by name; the id is looked up when a case runs.
uint32_t perm(const char* name) { return getPermissionIdByName(name); }

// The channels of the tree: "home" (default, permanent), "perm" (permanent)
// with "semi" below it and "deep" below that, and "temp" (temporary).
enum Place { kEverywhere, kHome, kPerm, kSemi, kDeep, kTemp };

// Asks the gates directly on a stored server and checks the verdict together with the permission
// that a refusal names. Clients made by join() start with every gate permission at 0, and a case
// then grants the few it is about, so default groups have no say. Clients are not removed between
// cases; each case makes new ones instead, so grants don't leak from one case into the next.
class ActionGatesTest : public VirtualServerDatabase {
 protected:
  // Hands out the address of the map entry for the home channel's id. A std::map keeps its
  // elements in place, so the pointer stays valid when the other channels are added.
  std::vector<StartChannel> startChannels() override { return {{&channelIds[kHome]}}; }

  void SetUp() override {
    VirtualServerDatabase::SetUp();
    if (!ready()) return;
    // A parent has to exist before its child, as addChannel takes the parent's id. With top-level
    // channels at depth 0, "semi" is at depth 1 and "deep" at depth 2; the channel move cases rely
    // on these depths.
    channelIds[kPerm] = addChannel(0, "perm", channel_prop::channel_flag_permanent);
    channelIds[kSemi] = addChannel(channelIds[kPerm], "semi", channel_prop::channel_flag_semi_permanent);
    channelIds[kDeep] = addChannel(channelIds[kSemi], "deep", channel_prop::channel_flag_semi_permanent);
    // Neither the permanent nor the semi-permanent flag is set, which makes the channel temporary.
    channelIds[kTemp] = addChannel(0, "temp", 0);
  }

  // A new voice client of the tree in the channel, with every gate
  // permission at 0 and the channel group left out.
  uint16_t join(Place place, const std::string& name) {
    // Clients of earlier cases stay on the server, so the running number keeps the nicknames
    // apart.
    const std::string nickname = name + std::to_string(++joined);
    const uint16_t id = vstest::addTreeClient(*server, channelIds[place], nickname);
    Lock lock(*server);
    server->chanClients()->getClient(id)->m_pTransmission = &voice;
    // grant() and databaseId() take the server lock again while it is held here, so this relies on
    // a lock that the same thread may take more than once.
    for (const char* name : kGatePermissions) grant(id, name, 0);
    return id;
  }

  // Sessions made by addQuery() are found in the online table, clients made by join() in the
  // channel tree, so the table is asked first and the tree second. The id must belong to one of
  // the two, as the tree's answer is used unchecked.
  uint64_t databaseId(uint16_t clientId) {
    Lock lock(*server);
    if (const VirtualServerBase::OnlineClient* listed = server->getClient(clientId)) return listed->databaseId;
    return server->chanClients()->getClient(clientId)->getDatabaseID();
  }

  // A value of the client's own (everywhere) or in one channel only.
  void grant(uint16_t clientId, const char* name, int32_t value, Place place = kEverywhere) {
    // The last flag is set so that a channel group's value doesn't take the place of this one, as
    // join() promises.
    const PermissionItem item{static_cast<int32_t>(perm(name)), value, false, true};
    const uint64_t dbid = databaseId(clientId);
    Lock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    // kEverywhere stores the value for the client itself, any other place stores it for the client
    // in that channel. In that channel the second kind wins: a power of 50 everywhere and 10 in
    // "temp" counts as 10 there.
    const ResultCode error = place == kEverywhere
                                 ? permissions.clientPerms().addClientPerm(dbid, item)
                                 : permissions.channelClientPerms().addChannelClientPerm(channelIds[place], dbid, item);
    // join() has already stored a 0 for the gate permissions, so a grant has to replace an
    // existing value and still report success.
    ASSERT_EQ(error, ERROR_ok) << name;
  }

  // A ServerQuery session of the online table, in the home channel.
  uint16_t addQuery(uint16_t id) {
    // Session 60 gets database id 960 and the unique id "query60". It is entered in the online
    // table only, with its own recorder, apart from the voice clients.
    VirtualServerBase::OnlineClient client(900 + id, "query" + std::to_string(id), channelIds[kHome], true);
    client.nickname = "query" + std::to_string(id);
    client.transmission = &query;
    Lock lock(*server);
    server->addClient(id, client);
    return id;
  }

  // Subscribes through the channel itself and not through the gate, so no power or limit is asked.
  // That lets a test fill up a client's subscriptions first and set the limit afterwards.
  void subscribe(uint16_t clientId, Place place) {
    Lock lock(*server);
    Client* client = server->chanClients()->getClient(clientId);
    ASSERT_EQ(server->chanClients()->getChannel(channelIds[place])->subscribeClient(client), ERROR_ok);
  }

  // The permission a refusal names.
  static uint32_t failed(ResultCode refusal) { return refusal.refusedPermission(); }

  RecordingReceive voice{true};  // outlives the server, which tells it its clients left
  RecordingReceive query{false};
  std::map<Place, uint64_t> channelIds;
  int joined = 0;
};

// Who a grant goes to in the tables below.
enum Who { kInvoker, kTarget };
// One value for one side of a case. Without a place it holds everywhere.
struct Grant {
  Who who;
  const char* name;
  int32_t value;
  Place place = kEverywhere;
};

// The invoker sits in "home" and the target in "temp", so a value granted for "temp" shows in
// whose channel the powers are compared.
TEST_P(ActionGatesTest, KicksCompareThePowersInTheTargetsChannel) {
  enum Gate { kChannelKick, kServerKick };
  struct Case {
    const char* what;
    Gate gate;
    std::vector<Grant> grants;
    // Adds id 999, which no client has, behind the first one. It shows that a passing first target
    // doesn't settle the answer for the list.
    bool unknownSecond;
    // Puts the invoker in the list in place of the target.
    bool selfOnly;
    uint32_t expected;
    const char* failedPermission;  // null: not checked
  };
  // A power passes when it is at least the needed one: 50 against 50 is allowed, 49 against 50
  // refused. In the third case the invoker has 50 everywhere but 10 in "temp", and 10 is below the
  // needed 20. The last case shows that a channel kick power of 100 doesn't make up for a server
  // kick power of 74 against 75.
  const Case cases[] = {
      {"equal powers pass",
       kChannelKick,
       {{kInvoker, "i_client_kick_from_channel_power", 50}, {kTarget, "i_client_needed_kick_from_channel_power", 50}},
       false,
       false,
       ERROR_ok,
       nullptr},
      {"lower power refused, the needed power reported",
       kChannelKick,
       {{kInvoker, "i_client_kick_from_channel_power", 49}, {kTarget, "i_client_needed_kick_from_channel_power", 50}},
       false,
       false,
       ERROR_insufficient_client_permissions,
       "i_client_needed_kick_from_channel_power"},
      {"the power counts in the target's channel",
       kChannelKick,
       {{kInvoker, "i_client_kick_from_channel_power", 50},
        {kInvoker, "i_client_kick_from_channel_power", 10, kTemp},
        {kTarget, "i_client_needed_kick_from_channel_power", 20}},
       false,
       false,
       ERROR_insufficient_client_permissions,
       "i_client_needed_kick_from_channel_power"},
      {"a second unknown id after a passing target",
       kChannelKick,
       {{kInvoker, "i_client_kick_from_channel_power", 50}},
       true,
       false,
       ERROR_invalid_clientid,
       nullptr},
      {"no exemption for the invoker itself",
       kChannelKick,
       {{kInvoker, "i_client_kick_from_channel_power", 10}, {kInvoker, "i_client_needed_kick_from_channel_power", 20}},
       false,
       true,
       ERROR_insufficient_client_permissions,
       "i_client_needed_kick_from_channel_power"},
      {"server kick powers",
       kServerKick,
       {{kInvoker, "i_client_kick_from_server_power", 75}, {kTarget, "i_client_needed_kick_from_server_power", 75}},
       false,
       false,
       ERROR_ok,
       nullptr},
      {"server kick refused",
       kServerKick,
       {{kInvoker, "i_client_kick_from_server_power", 74},
        {kInvoker, "i_client_kick_from_channel_power", 100},
        {kTarget, "i_client_needed_kick_from_server_power", 75}},
       false,
       false,
       ERROR_insufficient_client_permissions,
       "i_client_needed_kick_from_server_power"},
  };
  for (const Case& c : cases) {
    // New clients for each case, so the grants of the last one don't count in this one.
    const uint16_t invoker = join(kHome, "kicker");
    const uint16_t target = join(kTemp, "kicked");
    for (const Grant& g : c.grants) grant(g.who == kInvoker ? invoker : target, g.name, g.value, g.place);
    std::vector<uint16_t> ids{c.selfOnly ? invoker : target};
    if (c.unknownSecond) ids.push_back(999);
    // The gates take the held lock as an argument, so the caller locks first and the state can't
    // change between the question and the use of the answer.
    Lock lock(*server);
    const ResultCode result = c.gate == kChannelKick ? server->gates().canKickFromChannel(lock, invoker, ids)
                                                     : server->gates().canKickFromServer(lock, invoker, ids);
    EXPECT_EQ(result, c.expected) << c.what;
    if (c.failedPermission != nullptr) {
      EXPECT_EQ(failed(result), perm(c.failedPermission)) << c.what;
    }
  }
  // The server kicks anybody; an unknown invoker is refused.
  Lock lock(*server);
  // Invoker 0 is the server itself. It passes even with the unknown id 999, so the list is not
  // looked up for it. The unknown invoker 998 is refused although its list is empty, so the
  // invoker is checked before the targets.
  EXPECT_EQ(server->gates().canKickFromChannel(lock, 0, {999}), ERROR_ok);
  EXPECT_EQ(server->gates().canKickFromServer(lock, 0, {999}), ERROR_ok);
  EXPECT_EQ(server->gates().canKickFromServer(lock, 998, {}), ERROR_invalid_clientid);
}

TEST_P(ActionGatesTest, MovesFollowStickinessMovePowersAndTheJoinRules) {
  struct Case {
    const char* what;
    std::vector<Grant> grants;
    Place destination;
    bool moveSelf;  // an empty list: the invoker moves itself
    bool forced;
    uint32_t expected;
    const char* failedPermission;  // null: not checked
    // What the gate should write to its two output flags. They are compared only when the move is
    // allowed.
    bool mayIgnoreMaxClients = false;
    bool passwordRequired = true;
  };
  // The rights that let a plain move pass. A case starts from them and adds the one thing it
  // tests, so a refusal has one cause.
  const std::vector<Grant> moveAndJoin = {{kInvoker, "i_client_move_power", 10},
                                          {kInvoker, "b_channel_join_permanent", 1},
                                          {kInvoker, "b_channel_join_temporary", 1}};
  // Puts the base grants in front of the extras. Grants are applied in order and a later one
  // replaces an earlier one, so a case can also lower a base value.
  auto with = [&moveAndJoin](std::vector<Grant> extra) {
    extra.insert(extra.begin(), moveAndJoin.begin(), moveAndJoin.end());
    return extra;
  };
  // Stickiness stops a move, forced or not, unless the invoker or the target may ignore it. A
  // forced move skips the move and join rights. Otherwise the move power must reach the needed
  // one, 10 against 11 being refused, and it counts in the destination: 10 everywhere but 9 in
  // "perm" fails against 10. Last comes the join right for the kind of channel, which a join power
  // of 100 does not replace.
  const Case cases[] = {
      {"plain move", with({}), kPerm, false, false, ERROR_ok, nullptr},
      {"sticky target, nobody ignores it", with({{kTarget, "b_client_is_sticky", 1}}), kPerm, false, false,
       ERROR_insufficient_client_permissions, "b_client_ignore_sticky"},
      {"sticky target, the invoker ignores it",
       with({{kTarget, "b_client_is_sticky", 1}, {kInvoker, "b_client_ignore_sticky", 1}}), kPerm, false, false,
       ERROR_ok, nullptr},
      {"sticky target that ignores it itself",
       with({{kTarget, "b_client_is_sticky", 1}, {kTarget, "b_client_ignore_sticky", 1}}), kPerm, false, false,
       ERROR_ok, nullptr},
      {"forced move of a sticky target",
       {{kTarget, "b_client_is_sticky", 1}},
       kPerm,
       false,
       true,
       ERROR_insufficient_client_permissions,
       "b_client_ignore_sticky"},
      {"forced move needs no move or join rights",
       {{kInvoker, "b_channel_join_ignore_maxclients", 1}},
       kPerm,
       false,
       true,
       ERROR_ok,
       nullptr,
       true},
      {"needed move power above the power", with({{kTarget, "i_client_needed_move_power", 11}}), kPerm, false, false,
       ERROR_insufficient_client_permissions, "i_client_move_power"},
      {"move power too low in the destination",
       with({{kTarget, "i_client_needed_move_power", 10}, {kInvoker, "i_client_move_power", 9, kPerm}}), kPerm, false,
       false, ERROR_insufficient_client_permissions, "i_client_move_power"},
      {"sticky invoker moving itself", with({{kInvoker, "b_client_is_sticky", 1}}), kPerm, true, false,
       ERROR_insufficient_client_permissions, "b_client_ignore_sticky"},
      {"join power below the needed join power", with({{kInvoker, "i_channel_needed_join_power", 5, kPerm}}), kPerm,
       true, false, ERROR_insufficient_client_permissions, "i_channel_needed_join_power"},
      {"permanent destination without the right",
       {},
       kPerm,
       true,
       false,
       ERROR_insufficient_client_permissions,
       "b_channel_join_permanent"},
      {"semi-permanent destination without the right", with({}), kSemi, true, false,
       ERROR_insufficient_client_permissions, "b_channel_join_semi_permanent"},
      {"temporary destination needs its right even with join power",
       {{kInvoker, "i_channel_join_power", 100}},
       kTemp,
       true,
       false,
       ERROR_insufficient_client_permissions,
       "b_channel_join_temporary"},
      {"temporary destination with its right", with({}), kTemp, true, false, ERROR_ok, nullptr},
      {"the password may be skipped", with({{kInvoker, "b_channel_join_ignore_password", 1, kTemp}}), kTemp, true,
       false, ERROR_ok, nullptr, false, false},
      {"the client limit may be ignored", with({{kInvoker, "b_channel_join_ignore_maxclients", 1, kTemp}}), kTemp, true,
       false, ERROR_ok, nullptr, true},
  };
  for (const Case& c : cases) {
    const uint16_t invoker = join(kHome, "mover");
    const uint16_t target = join(kHome, "moved");
    for (const Grant& g : c.grants) grant(g.who == kInvoker ? invoker : target, g.name, g.value, g.place);
    std::vector<uint16_t> ids;
    // When the list stays empty the gate treats the call as the invoker moving itself. The target
    // then exists but plays no part.
    if (!c.moveSelf) ids.push_back(target);
    // Both start at the value that most cases expect; the last two cases of the table show that
    // the gate changes them.
    bool mayIgnore = false;
    bool password = true;
    Lock lock(*server);
    const ResultCode result =
        server->gates().canMoveClient(lock, invoker, channelIds[c.destination], ids, c.forced, mayIgnore, password);
    EXPECT_EQ(result, c.expected) << c.what;
    if (c.failedPermission != nullptr) {
      EXPECT_EQ(failed(result), perm(c.failedPermission)) << c.what;
    }
    // After a refusal the flags carry no meaning for the caller, so they are not looked at.
    if (c.expected == ERROR_ok) {
      EXPECT_EQ(mayIgnore, c.mayIgnoreMaxClients) << c.what;
      EXPECT_EQ(password, c.passwordRequired) << c.what;
    }
  }

  // A list whose second id is unknown; the server moves anybody anywhere.
  const uint16_t invoker = join(kHome, "mover");
  const uint16_t target = join(kHome, "moved");
  for (const Grant& g : moveAndJoin) grant(invoker, g.name, g.value);
  // Stickiness would stop an ordinary invoker, so it shows that the server is exempt from it.
  grant(target, "b_client_is_sticky", 1);
  bool mayIgnore = false;
  bool password = true;
  Lock lock(*server);
  // The invoker itself would pass; the unknown second id makes the whole call fail.
  EXPECT_EQ(server->gates().canMoveClient(lock, invoker, channelIds[kPerm], {invoker, 999}, false, mayIgnore, password),
            ERROR_invalid_clientid);
  // For the server the client limit may be ignored, yet the password flag stays true, so the two
  // flags are not raised together. The semi-permanent destination would ask a client for a right
  // of its own.
  EXPECT_EQ(server->gates().canMoveClient(lock, 0, channelIds[kSemi], {target}, false, mayIgnore, password), ERROR_ok);
  EXPECT_TRUE(mayIgnore);
  EXPECT_TRUE(password);
}

// The channel asked about is always "temp". Only the gate is called and no move is carried out, so
// "temp" stays at the top level for every case.
TEST_P(ActionGatesTest, ChannelMovesCheckModifyPowerDepthAndParentRights) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int32_t>> grants;
    Place newParent;  // kEverywhere: to the top level
    uint32_t expected;
    const char* failedPermission;
    // Set on the channel and not on the invoker. A needed power that the invoker holds as a client
    // doesn't guard the channel, as the second case shows with 51 against a modify power of 50.
    int32_t neededOnChannel = 0;  // the moved channel's own i_channel_needed_modify_power; 0: unset
  };
  const std::vector<std::pair<const char*, int32_t>> base = {
      {"i_channel_modify_power", 50}, {"b_channel_create_child", 1}, {"b_channel_modify_parent", 1}};
  // As in the client moves, the base comes first so that an extra can replace one of its values.
  auto with = [&base](std::vector<std::pair<const char*, int32_t>> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  // The maximum is compared with the depth the channel would get. With a maximum of 1 it may go
  // below "perm" and land at depth 1, but not below "semi", where it would land at depth 2. A
  // maximum of 0 rules out any parent and -1 sets no limit. At the top level the minimum counts
  // instead: 1 is refused there, as the channel would be at depth 0.
  const Case cases[] = {
      {"modify power below the channel's needed power", with({}), kPerm, ERROR_insufficient_client_permissions,
       "i_channel_modify_power", 51},
      // Only the channel's own value guards it.
      {"a needed power the invoker holds", with({{"i_channel_needed_modify_power", 51}, {"i_channel_max_depth", -1}}),
       kPerm, ERROR_ok, nullptr},
      {"max depth -1 allows any depth", with({{"i_channel_max_depth", -1}}), kDeep, ERROR_ok, nullptr},
      {"max depth 1 allows a top-level parent", with({{"i_channel_max_depth", 1}}), kPerm, ERROR_ok, nullptr},
      {"max depth 1 refuses a parent at depth 1", with({{"i_channel_max_depth", 1}}), kSemi,
       ERROR_insufficient_client_permissions, "i_channel_max_depth"},
      {"max depth 0 refuses every parent", with({}), kPerm, ERROR_insufficient_client_permissions,
       "i_channel_max_depth"},
      {"no right to make children",
       {{"i_channel_max_depth", -1}, {"b_channel_modify_parent", 1}},
       kPerm,
       ERROR_insufficient_client_permissions,
       "b_channel_create_child"},
      {"no right to change the parent",
       {{"i_channel_max_depth", -1}, {"b_channel_create_child", 1}},
       kPerm,
       ERROR_insufficient_client_permissions,
       "b_channel_modify_parent"},
      {"to the top level", with({}), kEverywhere, ERROR_ok, nullptr},
      {"to the top level with a minimum depth", with({{"i_channel_min_depth", 1}}), kEverywhere,
       ERROR_insufficient_client_permissions, "i_channel_min_depth"},
      {"to the top level without the parent right",
       {{"b_channel_create_child", 1}},
       kEverywhere,
       ERROR_insufficient_client_permissions,
       "b_channel_modify_parent"},
  };
  for (const Case& c : cases) {
    const uint16_t invoker = join(kHome, "builder");
    for (const auto& [name, value] : c.grants) grant(invoker, name, value);
    Lock lock(*server);
    PermFlatMgr& channelPerms = server->permissionManager().channelPerms();
    const auto needed = static_cast<int32_t>(perm("i_channel_needed_modify_power"));
    if (c.neededOnChannel != 0) {
      // All cases share the channel, so the value is taken off again after the check below; left
      // in place it would refuse the cases that follow, whose modify power is 50.
      ASSERT_EQ(channelPerms.addChannelPerm(channelIds[kTemp], {needed, c.neededOnChannel, false, false}), ERROR_ok);
    }
    // kEverywhere has no channel id. It is turned into 0, the top level, without asking the map,
    // which would add an entry for it.
    const uint64_t parent = c.newParent == kEverywhere ? 0 : channelIds[c.newParent];
    const ResultCode result = server->gates().canMoveChannel(lock, invoker, channelIds[kTemp], parent);
    EXPECT_EQ(result, c.expected) << c.what;
    if (c.failedPermission != nullptr) {
      EXPECT_EQ(failed(result), perm(c.failedPermission)) << c.what;
    }
    if (c.neededOnChannel != 0) {
      ASSERT_EQ(channelPerms.delChannelPerm(channelIds[kTemp], needed), ERROR_ok);
    }
  }
  Lock lock(*server);
  // The server may move the channel even below "deep", with no permission granted to anyone.
  EXPECT_EQ(server->gates().canMoveChannel(lock, 0, channelIds[kTemp], channelIds[kDeep]), ERROR_ok);
}

TEST_P(ActionGatesTest, PrivateMessagesMayAlwaysBeAnswered) {
  const uint16_t shy = join(kHome, "shy");
  const uint16_t bold = join(kTemp, "bold");
  // The first attempt sets a power of 10 against a needed 20. The bold client gets a power of 100
  // so that its own message to the shy one goes through later.
  grant(shy, "i_client_private_textmessage_power", 10);
  grant(bold, "i_client_needed_private_textmessage_power", 20);
  grant(bold, "i_client_private_textmessage_power", 100);
  {
    Lock lock(*server);
    // The arguments are the invoker, the mode (1 is private), the target client and the target
    // channel, which plays no part for private text and is 0 here.
    const ResultCode result = server->gates().canSendPrivateMessage(lock, shy, 1, bold, 0);
    EXPECT_EQ(result, ERROR_insufficient_client_permissions);
    EXPECT_EQ(failed(result), perm("i_client_needed_private_textmessage_power"));
  }
  // The power counts in the target's channel.
  grant(shy, "i_client_private_textmessage_power", 20, kTemp);
  {
    Lock lock(*server);
    // Everywhere else the power is still 10. The 20 granted in "temp", where the target sits, is
    // enough against the needed 20.
    EXPECT_EQ(server->gates().canSendPrivateMessage(lock, shy, 1, bold, 0), ERROR_ok);
  }
  grant(shy, "i_client_private_textmessage_power", 10, kTemp);
  // sendTextMessage takes its ids the other way round from the gate: the receiver comes first and
  // the sender last. The power is back at 10, so the message is refused again.
  EXPECT_EQ(server->clients().sendTextMessage("hello", 1, bold, shy), ERROR_insufficient_client_permissions);

  // Once the bold one wrote, the shy one may answer it, and only it.
  ASSERT_EQ(server->clients().sendTextMessage("hi shy", 1, shy, bold), ERROR_ok);
  // The powers are unchanged, 10 against 20, so this passes only because the bold client wrote
  // first.
  EXPECT_EQ(server->clients().sendTextMessage("hi back", 1, bold, shy), ERROR_ok);
  // A third client with the same need, which has not written to the shy one. It shows that the
  // exemption holds for one partner and is no general permission.
  const uint16_t other = join(kTemp, "other");
  grant(other, "i_client_needed_private_textmessage_power", 20);
  EXPECT_EQ(server->clients().sendTextMessage("and you?", 1, other, shy), ERROR_insufficient_client_permissions);
}

TEST_P(ActionGatesTest, TextMessageModesAndQueryTargets) {
  const uint16_t writer = join(kHome, "writer");
  const uint16_t session = addQuery(60);
  // The power is far above any need, so a refused private message to the session can't be due to
  // it.
  grant(writer, "i_client_private_textmessage_power", 100);
  // The two rights are granted in different channels on purpose: the channel text right counts in
  // the target channel, the server text right in the writer's own channel, "home".
  grant(writer, "b_client_channel_textmessage_send", 1, kTemp);
  grant(writer, "b_client_server_textmessage_send", 1, kHome);
  struct Case {
    const char* what;
    uint16_t invoker;
    uint32_t mode;
    uint16_t targetClient;
    Place targetChannel;
    uint32_t expected;
  };
  // Mode 1 is private, 2 goes to a channel and 3 to the server; 0 and 4 are refused even when the
  // server sends. An unregistered session is refused to the server as well, so that rule is about
  // the target and not about rights. Server text passes with "temp" as the channel, where the
  // writer lacks the right, because that argument doesn't matter in mode 3.
  const Case cases[] = {
      {"query client not registered for private text", writer, 1, session, kHome, ERROR_invalid_client_type},
      {"the same from the server", 0, 1, session, kHome, ERROR_invalid_client_type},
      {"unknown target", writer, 1, 999, kHome, ERROR_invalid_clientid},
      {"mode 0", writer, 0, 0, kHome, ERROR_invalid_parameter},
      {"mode 4", writer, 4, 0, kHome, ERROR_invalid_parameter},
      {"mode 4 from the server", 0, 4, 0, kHome, ERROR_invalid_parameter},
      {"channel text where granted", writer, 2, 0, kTemp, ERROR_ok},
      {"channel text elsewhere", writer, 2, 0, kHome, ERROR_insufficient_client_permissions},
      {"channel text from the server", 0, 2, 0, kHome, ERROR_ok},
      {"server text in the writer's channel", writer, 3, 0, kTemp, ERROR_ok},
      {"server text from the server", 0, 3, 0, kTemp, ERROR_ok},
  };
  for (const Case& c : cases) {
    Lock lock(*server);
    EXPECT_EQ(
        server->gates().canSendPrivateMessage(lock, c.invoker, c.mode, c.targetClient, channelIds[c.targetChannel]),
        c.expected)
        << c.what;
  }
  // The sending operation has to give the same answers as the gate, for a client and for the
  // server.
  EXPECT_EQ(server->clients().sendTextMessage("psst", 1, session, writer), ERROR_invalid_client_type);
  EXPECT_EQ(server->clients().sendTextMessage("psst", 1, session, 0), ERROR_invalid_client_type);

  // Registered for private text (with any target), it is written to.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_TEXT_PRIVATE, session, 12345));
  // Drops what the session has received so far, so that exactly one message can be expected.
  query.clear();
  EXPECT_EQ(server->clients().sendTextMessage("psst", 1, session, writer), ERROR_ok);
  ASSERT_EQ(query.sent.size(), 1u);
  // rfind with position 0 matches only at the start of the text, so this is a prefix check; the
  // rest of the line is left open.
  EXPECT_EQ(query.sent[0].text.rfind("notifytextmessage targetmode=1 msg=psst target=60", 0), 0u) << query.sent[0].text;
}

TEST_P(ActionGatesTest, ConnectionInfoAndRemoteAddressNeedTheirRights) {
  const uint16_t viewer = join(kHome, "viewer");
  const uint16_t viewed = join(kTemp, "viewed");
  // The lock is held to the end of the test, also across the grants below, which take it again on
  // the same thread.
  Lock lock(*server);
  const ResultCode refused = server->gates().canViewConnectionInfo(lock, viewer);
  EXPECT_EQ(refused, ERROR_insufficient_client_permissions);
  EXPECT_EQ(failed(refused), perm("b_virtualserver_connectioninfo_view"));
  EXPECT_EQ(server->gates().canViewConnectionInfo(lock, 999), ERROR_invalid_clientid);
  EXPECT_FALSE(server->gates().isRemoteAddressVisible(lock, viewer, viewed));
  // A client sees its own address without any right, while the same question about another client
  // was just refused.
  EXPECT_TRUE(server->gates().isRemoteAddressVisible(lock, viewer, viewer));

  // Both rights count in the client's own channel.
  grant(viewer, "b_virtualserver_connectioninfo_view", 1, kHome);
  grant(viewer, "b_client_remoteaddress_view", 1, kHome);
  // The viewed client sits in "temp", so a right in "home" does nothing for it and its view of the
  // other address stays refused. The viewer sits in "home", so the same grant works there,
  // although the client it looks at is elsewhere.
  grant(viewed, "b_client_remoteaddress_view", 1, kHome);
  EXPECT_EQ(server->gates().canViewConnectionInfo(lock, viewer), ERROR_ok);
  EXPECT_EQ(server->gates().canViewConnectionInfo(lock, viewed), ERROR_insufficient_client_permissions);
  EXPECT_TRUE(server->gates().isRemoteAddressVisible(lock, viewer, viewed));
  EXPECT_FALSE(server->gates().isRemoteAddressVisible(lock, viewed, viewer));
}

TEST_P(ActionGatesTest, SubscriptionsStopAtTheClientsLimit) {
  struct Case {
    const char* what;
    int32_t limit;
    Place channel;
    // Granted to the client for the tested channel only. It is compared with a subscribe power of
    // 5, so 0 passes and 6 is refused.
    int32_t neededPower;
    uint32_t expected;
    const char* failedPermission;
  };
  // Each client sits in "home", which it sees, and subscribes to "perm".
  const Case cases[] = {
      {"below the limit", 3, kTemp, 0, ERROR_ok, nullptr},
      {"at the limit", 2, kTemp, 0, ERROR_insufficient_client_permissions, "i_client_max_channel_subscriptions"},
      {"at the limit, subscribed already", 2, kPerm, 0, ERROR_ok, nullptr},
      {"limit 0", 0, kTemp, 0, ERROR_insufficient_client_permissions, "i_client_max_channel_subscriptions"},
      {"limit 0, subscribed already", 0, kHome, 0, ERROR_ok, nullptr},
      {"unlimited", -1, kTemp, 0, ERROR_ok, nullptr},
      {"subscribe power too low", -1, kTemp, 6, ERROR_insufficient_client_permissions,
       "i_channel_needed_subscribe_power"},
  };
  for (const Case& c : cases) {
    const uint16_t client = join(kHome, "listener");
    // The client now sees two channels, "home" and "perm". A limit of 3 leaves room for one more,
    // a limit of 2 leaves none, and -1 sets no limit. A channel it already sees takes no further
    // place, so asking for it again passes even with a limit of 0.
    subscribe(client, kPerm);
    grant(client, "i_channel_subscribe_power", 5);
    grant(client, "i_channel_needed_subscribe_power", c.neededPower, c.channel);
    grant(client, "i_client_max_channel_subscriptions", c.limit);
    Lock lock(*server);
    const ResultCode result = server->gates().canSubscribeChannel(lock, client, channelIds[c.channel]);
    EXPECT_EQ(result, c.expected) << c.what;
    if (c.failedPermission != nullptr) {
      EXPECT_EQ(failed(result), perm(c.failedPermission)) << c.what;
    }
  }
}

TEST_P(ActionGatesTest, TheVoiceSnapshotStoresTheWhisperPowersOfTheGate) {
  const uint16_t talker = join(kHome, "talker");
  const uint16_t listener = join(kHome, "listener");
  grant(talker, "i_client_whisper_power", 40);
  grant(listener, "i_client_needed_whisper_power", 30);
  // The value for the channel wins over the 30 held everywhere, so 45 is the number that both the
  // gate and the snapshot have to show.
  grant(listener, "i_client_needed_whisper_power", 45, kHome);
  // Declared outside the block because it is read only after the lock has been released.
  ResultCode refused;
  {
    Lock lock(*server);
    // The pair holds the needed whisper power first and the client's own whisper power second. An
    // unknown client gives two zeros and no error, so a caller can't tell it from a client without
    // any powers.
    EXPECT_EQ(server->gates().getNeededWhisperPower(lock, talker), (std::pair<int32_t, int32_t>{0, 40}));
    EXPECT_EQ(server->gates().getNeededWhisperPower(lock, listener), (std::pair<int32_t, int32_t>{45, 0}));
    EXPECT_EQ(server->gates().getNeededWhisperPower(lock, 999), (std::pair<int32_t, int32_t>{0, 0}));

    // Voice clients of the server's own handler are speakers and listeners.
    for (uint16_t id : {talker, listener}) {
      Client* client = server->chanClients()->getClient(id);
      // Takes the place of the recorder that join() installed, since the snapshot lists only
      // clients of the server's own handler.
      client->m_pTransmission = server->getPacketHandler();
      client->setVariableAsBool(client_prop::client_input_hardware, true);
      client->setVariableAsBool(client_prop::client_output_hardware, true);
      // Reports the direct change of the client, so that the next snapshot takes it in.
      server->markClientChanged(id);
    }
    // A refusal reported after the snapshot was built names its own
    // permission, not the whisper powers the build resolved.
    refused = server->gates().canViewConnectionInfo(lock, talker);
    EXPECT_EQ(refused, ERROR_insufficient_client_permissions);
  }
  EXPECT_EQ(failed(refused), perm("b_virtualserver_connectioninfo_view"));
  const auto snapshot = server->voiceSnapshot();
  // The entries are checked first because at() throws when an id is not there, which would end the
  // test without a clear message.
  ASSERT_TRUE(snapshot->speakers.count(talker));
  ASSERT_TRUE(snapshot->listeners.count(listener));
  // The same numbers the gate gave above: 40 as the talker's power and 45 as the need of the
  // listener.
  EXPECT_EQ(snapshot->speakers.at(talker)->whisperPower, 40);
  EXPECT_EQ(snapshot->listeners.at(listener)->neededWhisperPower, 45);
  {
    Lock lock(*server);
    // Gives both clients their recorder back, so that what they are told when the server ends goes
    // there and not through the packet handler. Marking them as changed lets the snapshot follow.
    for (uint16_t id : {talker, listener}) server->chanClients()->getClient(id)->m_pTransmission = &voice;
    server->markClientsChanged({talker, listener});
  }
}

// Runs the suite on the first schema backend only.
INSTANTIATE_TEST_SUITE_P(Sqlite, ActionGatesTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
