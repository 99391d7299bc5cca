// A client's channel group per channel on a stored server with the tree
// Top > Middle > Bottom: who a change reaches, what they are told, the
// member powers of a client invoker and the membership list.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/database/client_statements.h"
#include "server/permissions/permission_manager.h"
#include "server/recording_receive.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver_fixture.h"

namespace {

// The cast is spelled out because the result goes into braced permission entries, where a
// narrowing conversion would not compile.
int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

// The group the tests expect where no entry applies. Setting it on a channel removes the entry
// there, so it doubles as the reset value.
constexpr uint64_t kDefaultChannelGroup = 8;
// Typed uint64_t so that make_pair(top, kChannelAdminGroup) has the pair type shownGroup returns.
// The expected texts spell the value out as cgid=5 and must change along with it.
constexpr uint64_t kChannelAdminGroup = 5;
// Chosen here instead of being handed out by join, so it must differ from the ids of the clients
// joined in the same test.
constexpr uint16_t kQueryAdmin = 900;

// Fixture that compares three views of one change: the stored entry (getClientChannelGroup), what
// an online client shows (shownGroup) and the texts the recorders caught. Direct access to the
// permission manager or the client list happens under a ServerLock whose scope ends before the
// next groups() call.
class ChannelGroupMembership : public vstest::VirtualServerDatabase {
 protected:
  // Each entry pairs the variable for a channel's id with that of its parent. Parents come first,
  // so an id is known by the time a child refers to it.
  std::vector<StartChannel> startChannels() override { return {{&top}, {&middle, &top}, {&bottom, &middle}}; }

  // A voice client of the tree in the channel, subscribed to it.
  uint16_t join(uint64_t channelId, const std::string& name, const std::string& uniqueId = "") {
    // Without a uniqueId the identity follows from the name: "admin" is expected as uid-admin
    // further down. Passing the same uniqueId twice gives two connections of one identity, which
    // then share a database id.
    return vstest::joinTreeClient(*server, channelId, name, &voice, uniqueId);
  }
  uint64_t dbidOf(uint16_t clientId) { return vstest::treeClientDatabaseId(*server, clientId); }
  // A ServerQuery session whose identity is in the server admin group.
  void addQueryAdmin() {
    // Filled by the insert below. The online client and the group membership both refer to this
    // id, so the row has to come first.
    uint64_t cldbid = 0;
    // ASSERT_ macros return without a value, so this helper and endInheritance must stay void. A
    // failure leaves just the helper; the calling test runs on.
    ASSERT_EQ(dbInsertClient(serverId, cldbid, "query-admin", "query-admin"), ERROR_ok);
    VirtualServerBase::OnlineClient client(cldbid, "query-admin", top, true);
    client.nickname = "query-admin";
    client.transmission = &query;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(kQueryAdmin, client);
    ASSERT_EQ(server->permissionManager().serverGroupAddClient(6, cldbid), ERROR_ok);
  }
  // Gives the channel the group comes from, then the group, in the same order as
  // getClientChannelGroup. The values are read while the lock is held, and clientId must belong to
  // a client that is online.
  std::pair<uint64_t, uint64_t> shownGroup(uint16_t clientId) {
    VirtualServerBase::ServerLock lock(*server);
    const Client* client = server->chanClients()->getClient(clientId);
    return {client->getVariableAsUInt64(client_prop::client_channel_group_inherited_channel_id),
            client->getVariableAsUInt64(client_prop::client_channel_group_id)};
  }
  void endInheritance(uint64_t channelId) {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->permissionManager().channelPerms().addChannelPerm(
                  channelId, {perm("b_channel_group_inheritance_end"), 1, false, false}),
              ERROR_ok);
  }

  // Shared by all clients that join creates: textsTo tells the receivers apart, and clear drops
  // what earlier steps caused.
  RecordingReceive voice{true};
  RecordingReceive query{false};
  uint64_t top = 0, middle = 0, bottom = 0;
};

TEST_P(ChannelGroupMembership, AChangeReachesTheConnectionsBelowUpToAnInheritanceEnd) {
  const uint16_t atTop = join(top, "ann", "uid-ann");
  // Three connections of one identity, one per channel, so a single change by database id has to
  // find each of them. The watcher is a different identity and shows what bystanders are told.
  const uint16_t inMiddle = join(middle, "ann2", "uid-ann");
  const uint16_t atBottom = join(bottom, "ann3", "uid-ann");
  const uint16_t watcher = join(middle, "bob");
  const uint64_t ann = dbidOf(atTop);
  ASSERT_EQ(dbidOf(atBottom), ann);
  endInheritance(bottom);

  // Invoker 0 is the server itself, hence invokerid=0 and invokername=Server in the texts. An
  // entry set this way is stored because storeForServer asks for it.
  ASSERT_EQ(server->groups().setClientChannelGroup(0, kChannelAdminGroup, top, ann, {.storeForServer = true}),
            ERROR_ok);
  const std::string toTop =
      "notifyclientchannelgroupchanged invokerid=0 invokername=Server cgid=5 cid=" + std::to_string(top) +
      " clid=" + std::to_string(atTop) + " cgi=" + std::to_string(top);
  const std::string changed = "notifyclientchannelgroupchanged";
  EXPECT_EQ(voice.textsTo(atTop, changed), std::vector<std::string>{toTop});
  // Here cid and cgi differ: cid is the channel the client sits in, cgi the one the group was set
  // on and is inherited from.
  const std::string toMiddle =
      "notifyclientchannelgroupchanged invokerid=0 invokername=Server cgid=5 cid=" + std::to_string(middle) +
      " clid=" + std::to_string(inMiddle) + " cgi=" + std::to_string(top);
  EXPECT_EQ(voice.textsTo(watcher, changed), std::vector<std::string>{toMiddle});
  EXPECT_EQ(shownGroup(inMiddle), std::make_pair(top, kChannelAdminGroup));
  EXPECT_TRUE(voice.textsTo(atBottom, changed).empty());
  // The reached connections' permissions are computed again and told.
  EXPECT_FALSE(voice.textsTo(atTop, "notifyclientupdated clid=" + std::to_string(atTop) + " ").empty());
  // The space after the id keeps a search for clid=1 from also matching clid=12.
  EXPECT_FALSE(voice.textsTo(watcher, "notifyclientupdated clid=" + std::to_string(inMiddle) + " ").empty());
  // Below the inheritance end the connection shows the group it has there
  // (the recalculation of the identity's connections sets what it held
  // nothing of before), never the changed one.
  EXPECT_EQ(shownGroup(atBottom).second, kDefaultChannelGroup);
  EXPECT_EQ(server->permissions().getClientChannelGroup(top, ann), std::make_pair(top, kChannelAdminGroup));

  // Back to the default: the entry goes and the clients see what they inherit.
  voice.clear();
  // Runs without storeForServer, yet the stored entry still goes. With notify off, the check on
  // all texts below also covers the client update messages.
  ASSERT_EQ(server->groups().setClientChannelGroup(0, kDefaultChannelGroup, top, ann, {.notify = false}), ERROR_ok);
  EXPECT_EQ(server->permissions().getClientChannelGroup(top, ann).second, kDefaultChannelGroup);
  EXPECT_EQ(shownGroup(inMiddle).second, kDefaultChannelGroup);
  EXPECT_TRUE(voice.texts().empty());
}

TEST_P(ChannelGroupMembership, TheServerStoresNoEntryUnlessAskedTo) {
  const uint16_t client = join(middle, "carl");
  const uint64_t carl = dbidOf(client);
  ASSERT_EQ(server->groups().setClientChannelGroup(0, kChannelAdminGroup, middle, carl, {.notify = false}), ERROR_ok);
  // Stored and shown state part here: the lookup still yields the default group, while the online
  // client already shows the admin group.
  EXPECT_EQ(server->permissions().getClientChannelGroup(middle, carl).second, kDefaultChannelGroup);
  EXPECT_EQ(shownGroup(client).second, kChannelAdminGroup);
  EXPECT_TRUE(voice.texts().empty());
}

TEST_P(ChannelGroupMembership, AClientInvokerNeedsBothMemberPowers) {
  const uint16_t invoker = join(top, "weak");
  const uint16_t target = join(middle, "dave");
  const uint64_t dave = dbidOf(target);
  struct Case {
    const char* what;
    int32_t removePower;
    int32_t addPower;
    const char* failed;
  };
  // Each case withholds one power and grants the other at 100, so the refusal can be traced to a
  // single permission. The second round writes over the values of the first: remove goes from 0 to
  // 100, add from 100 to 0.
  const Case cases[] = {
      {"no remove power", 0, 100, "i_group_member_remove_power"},
      {"no add power", 100, 0, "i_group_member_add_power"},
  };
  for (const Case& c : cases) {
    {
      VirtualServerBase::ServerLock lock(*server);
      PermFlatMgr& perms = server->permissionManager().clientPerms();
      ASSERT_EQ(
          perms.addClientPerm(dbidOf(invoker), {perm("i_group_member_remove_power"), c.removePower, false, false}),
          ERROR_ok);
      ASSERT_EQ(perms.addClientPerm(dbidOf(invoker), {perm("i_group_member_add_power"), c.addPower, false, false}),
                ERROR_ok);
    }
    voice.clear();
    const ResultCode refused = server->groups().setClientChannelGroup(invoker, kChannelAdminGroup, middle, dave);
    EXPECT_EQ(refused, ERROR_insufficient_client_permissions) << c.what;
    // The result carries the id of the permission that was lacking, not just the error code.
    EXPECT_EQ(refused.refusedPermission(), getPermissionIdByName(c.failed)) << c.what;
    EXPECT_EQ(server->permissions().getClientChannelGroup(middle, dave).second, kDefaultChannelGroup) << c.what;
    EXPECT_TRUE(voice.texts().empty()) << c.what;
  }
  // One unknown id per call, so each error code points at its own argument. The calls for channel
  // and group use invoker 0, which holds no member powers to be checked first.
  EXPECT_EQ(server->groups().setClientChannelGroup(999, kChannelAdminGroup, middle, dave), ERROR_invalid_clientid);
  EXPECT_EQ(server->groups().setClientChannelGroup(0, kChannelAdminGroup, 999999, dave), ERROR_invalid_channelid);
  EXPECT_EQ(server->groups().setClientChannelGroup(0, 99999, middle, dave, {.storeForServer = true}),
            ERROR_invalid_group_id);
}

TEST_P(ChannelGroupMembership, AClientInvokerStoresTheEntry) {
  const uint16_t invoker = join(top, "admin");
  const uint16_t target = join(middle, "erin");
  const uint64_t erin = dbidOf(target);
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->permissionManager().serverGroupAddClient(6, dbidOf(invoker)), ERROR_ok);
  }
  // No storeForServer here: unlike a change by the server, one made by a client invoker is stored
  // anyway, as the next check shows.
  ASSERT_EQ(server->groups().setClientChannelGroup(invoker, kChannelAdminGroup, middle, erin), ERROR_ok);
  EXPECT_EQ(server->permissions().getClientChannelGroup(middle, erin), std::make_pair(middle, kChannelAdminGroup));
  const std::vector<std::string> told = voice.textsTo(target, "notifyclientchannelgroupchanged");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("invokerid=" + std::to_string(invoker) + " invokername=admin invokeruid=uid-admin cgid=5"),
            std::string::npos)
      << told[0];
}

TEST_P(ChannelGroupMembership, TheListFiltersTheStoredEntries) {
  addQueryAdmin();
  const uint16_t first = join(top, "fay");
  const uint16_t second = join(middle, "gus");
  const uint64_t fay = dbidOf(first);
  const uint64_t gus = dbidOf(second);
  ASSERT_EQ(server->groups().setClientChannelGroup(0, kChannelAdminGroup, top, fay,
                                                   {.notify = false, .storeForServer = true}),
            ERROR_ok);
  ASSERT_EQ(server->groups().setClientChannelGroup(0, kChannelAdminGroup, middle, gus,
                                                   {.notify = false, .storeForServer = true}),
            ERROR_ok);

  // A filter of 0 means any. Clearing first makes texts[0] the reply to this call; a call that
  // sends nothing yields an empty string.
  const auto listed = [&](uint64_t cid, uint64_t cgid, uint64_t cldbid) {
    query.clear();
    const ResultCode result = server->groups().channelGroupClientList(kQueryAdmin, cid, cgid, cldbid);
    const std::vector<std::string> texts = query.textsTo(kQueryAdmin);
    std::string text = texts.empty() ? "" : texts[0];
    return std::make_pair(result, text);
  };
  const std::string fayRow = "cid=" + std::to_string(top) + " cldbid=" + std::to_string(fay) + " cgid=5";
  const std::string gusRow = "cid=" + std::to_string(middle) + " cldbid=" + std::to_string(gus) + " cgid=5";
  EXPECT_EQ(listed(top, 0, 0), std::make_pair(ResultCode(ERROR_ok), fayRow));
  EXPECT_EQ(listed(0, 0, gus), std::make_pair(ResultCode(ERROR_ok), gusRow));
  const auto all = listed(0, kChannelAdminGroup, 0);
  EXPECT_EQ(all.first, ERROR_ok);
  // Both rows match and their order is left open, so either one is accepted.
  EXPECT_TRUE(all.second == fayRow + "|" + gusRow || all.second == gusRow + "|" + fayRow) << all.second;
  // A list without matches is an error, not an empty reply. Bottom has no entry of its own, and
  // inherited ones are not listed.
  EXPECT_EQ(listed(bottom, 0, 0).first, ERROR_database_empty_result_set);
  // Filters combine: top and gus each match a row alone, but no row has both.
  EXPECT_EQ(listed(top, 0, gus).first, ERROR_database_empty_result_set);
  // Invoker 0 is refused here, although setClientChannelGroup accepts it as the server.
  EXPECT_EQ(server->groups().channelGroupClientList(0, 0, 0, 0), ERROR_invalid_clientid);

  // A voice client without the list right is refused; the reply form of a
  // permitted voice client leads with the notify word.
  EXPECT_EQ(server->groups().channelGroupClientList(first, 0, 0, 0), ERROR_insufficient_client_permissions);
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->permissionManager().serverGroupAddClient(6, fay), ERROR_ok);
  }
  voice.clear();
  ASSERT_EQ(server->groups().channelGroupClientList(first, top, 0, 0), ERROR_ok);
  EXPECT_EQ(voice.textsTo(first), std::vector<std::string>{"notifychannelgroupclientlist " + fayRow});
}

// Runs the suite on the first schema backend alone. The Sqlite prefix is fixed text, so it fits as
// long as entry 0 is that backend.
INSTANTIATE_TEST_SUITE_P(Sqlite, ChannelGroupMembership, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
