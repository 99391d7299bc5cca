// Memberships, the clean-up after clients and channels, privilege key rows
// and the query login lookup of the permission manager, on a real plug-in.

#include <algorithm>
#include <set>

#include "common/crypt/sha1_base64.h"
#include "server/permissions/permission_manager_fixture.h"

namespace {

using permtest::kServer;
using permtest::perm;
using Rows = std::vector<std::vector<std::string>>;

// Groups and clients are stored through the fixture first and the permission manager is loaded
// afterwards, since it takes its groups from the stored rows. The tests then change memberships,
// settings and privilege keys through the manager and compare both what it holds in memory and
// what the tables contain. The two can differ: a membership may be held without a row, and whether
// it outlives a disconnect depends on its group's b_group_is_permanent value. The query login
// lookup works on the clients table without a manager.
class PermissionMembers : public permtest::PermissionManagerDb {};

TEST_P(PermissionMembers, ServerGroupMembershipRules) {
  const int32_t permanent = perm("b_group_is_permanent");
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t stored = group(serverStore, "Stored", {{permanent, 1, false, false}});
  // The value 2 is the middle case: the membership survives a disconnect like that of value 1, but
  // gets no row in the table.
  const uint64_t kept = group(serverStore, "Kept", {{permanent, 2, false, false}});
  const uint64_t loose = group(serverStore, "Loose");
  uint64_t templateGid = 0;
  // The fixture's group helper creates regular groups only, so the template is added to the store
  // directly.
  ASSERT_EQ(serverStore.addGroup("Template", GroupType::Template, templateGid, true), 0u);
  const uint64_t dcg = group(channelStore, "Guest");
  const uint64_t cldbid = client("a");
  // The shipped admin query group is permanent; here it stands for an
  // instance group whose memberships end with the session.
  ASSERT_EQ(exec("DELETE FROM perm_server_group WHERE server_id = 0 AND id1 = 2 AND perm_id = 'b_group_is_permanent';"),
            ERROR_ok);
  auto manager = load(dsg, dcg, 0);

  struct Case {
    uint64_t gid;
    uint64_t cldbid;
    uint32_t code;
  };
  // The cases run in order against one manager: the second add to the stored group is a duplicate
  // only because the first succeeded. The later checks build on the four accepted memberships.
  const Case adds[] = {
      {dsg, cldbid, ERROR_access_to_default_group_is_forbidden},
      {1, cldbid, ERROR_access_to_default_group_is_forbidden},  // the guest query group
      {templateGid, cldbid, ERROR_invalid_group_id},
      {3, cldbid, ERROR_invalid_group_id},  // an instance template
      {999, cldbid, ERROR_invalid_group_id},
      {stored, 9999, ERROR_invalid_clientid},  // no such client here
      {stored, cldbid, ERROR_ok},
      {stored, cldbid, ERROR_duplicate_entry},
      {kept, cldbid, ERROR_ok},
      {loose, cldbid, ERROR_ok},
      {2, cldbid, ERROR_ok},  // a query group of the instance
  };
  for (const Case& c : adds) EXPECT_EQ(manager->serverGroupAddClient(c.gid, c.cldbid), c.code) << c.gid;
  EXPECT_EQ(manager->serverGroupDelClient(dsg, cldbid), ERROR_access_to_default_group_is_forbidden);
  // Only the group with b_group_is_permanent 1 has a member row.
  EXPECT_EQ(rows("SELECT group_id FROM group_server_to_client WHERE server_id = 4;"), (Rows{{std::to_string(stored)}}));
  PermissionManager::MemberList members;
  EXPECT_EQ(manager->getServerGroupClients(2, members), 0u);
  // Sorting makes the comparison independent of the order in which members are listed.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (PermissionManager::MemberList{{0, 1}, {0, cldbid}}));  // serveradmin and the new one

  // Of the four memberships, the loose group and query group 2 end here. The default group does
  // not show up afterwards, because the client still holds groups of its own.
  EXPECT_EQ(manager->clientDisconnected(cldbid, true), 0u);
  EXPECT_EQ(manager->getClientServerGroups(cldbid), (std::set<uint64_t>{stored, kept}));
}

// A client holds at most one stored group per channel, so setting a group replaces the one before.
// The default group is represented by holding nothing.
TEST_P(PermissionMembers, ChannelGroupMembershipRules) {
  const int32_t permanent = perm("b_group_is_permanent");
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t dcg = group(channelStore, "Guest");
  const uint64_t op = group(channelStore, "Operator", {{permanent, 1, false, false}});
  const uint64_t voice = group(channelStore, "Voice");
  const uint64_t cldbid = client("a");
  const uint64_t twice = client("b");
  auto manager = load(dsg, dcg, 0);
  // Asks the channel group store itself, which does not fill in the default group; an empty set
  // therefore means that no membership is held.
  auto groupsIn = [&](uint64_t channel, uint64_t who) {
    std::set<uint64_t> held;
    manager->channelGroups().getClientGroups(channel, who, held);
    return held;
  };

  EXPECT_EQ(manager->channelGroupSetClient(999, 5, cldbid, false), ERROR_invalid_group_id);
  ASSERT_EQ(manager->channelGroupSetClient(op, 5, cldbid, false), 0u);
  // Setting the same group again succeeds and leaves a single row, unlike the duplicate error for
  // server groups.
  EXPECT_EQ(manager->channelGroupSetClient(op, 5, cldbid, false), 0u);  // held already
  // id1 is the client and id2 the channel.
  EXPECT_EQ(rows("SELECT group_id, id1, id2 FROM group_channel_to_client WHERE server_id = 4;"),
            (Rows{{std::to_string(op), std::to_string(cldbid), "5"}}));
  // Inherited: the old group goes, the new one is not stored.
  EXPECT_EQ(manager->channelGroupSetClient(voice, 5, cldbid, true), 0u);
  EXPECT_TRUE(groupsIn(5, cldbid).empty());
  EXPECT_TRUE(rows("SELECT group_id FROM group_channel_to_client WHERE server_id = 4;").empty());
  // The default group replaces the held one and stores nothing.
  ASSERT_EQ(manager->channelGroupSetClient(voice, 6, cldbid, false), 0u);
  EXPECT_EQ(manager->channelGroupSetClient(dcg, 6, cldbid, false), 0u);
  EXPECT_TRUE(groupsIn(6, cldbid).empty());

  // Two groups in one channel: refused without changes.
  ASSERT_EQ(manager->channelGroups().addMember(kServer, 7, op, twice, {.writeToDatabase = false, .checkClient = false}),
            0u);
  ASSERT_EQ(
      manager->channelGroups().addMember(kServer, 7, voice, twice, {.writeToDatabase = false, .checkClient = false}),
      0u);
  // Even the default group, which would otherwise clear the membership, is refused here, and both
  // groups are still held afterwards.
  EXPECT_EQ(manager->channelGroupSetClient(dcg, 7, twice, false), ERROR_invalid_parameter);
  EXPECT_EQ(groupsIn(7, twice), (std::set<uint64_t>{op, voice}));

  // Leaving drops the groups that are not permanent.
  ASSERT_EQ(manager->channelGroupSetClient(voice, 8, cldbid, false), 0u);
  // Channel 8 gets the group without the permanent flag and channel 9 the one with it, so one
  // disconnect shows both outcomes.
  ASSERT_EQ(manager->channelGroupSetClient(op, 9, cldbid, false), 0u);
  EXPECT_EQ(manager->clientDisconnected(cldbid, true), 0u);
  EXPECT_TRUE(groupsIn(8, cldbid).empty());
  EXPECT_EQ(groupsIn(9, cldbid), (std::set<uint64_t>{op}));
}

// Deleting a client clears its own settings and its settings in channels; deleting a channel
// clears the channel's settings and those of every client in it. Only the memory of the manager is
// checked.
TEST_P(PermissionMembers, DeletedClientsAndChannelsLeaveNothingInMemory) {
  const int32_t talk = perm("i_client_talk_power");
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t dcg = group(channelStore, "Guest");
  const uint64_t cldbid = client("a");
  auto manager = load(dsg, dcg, 0);
  ASSERT_EQ(manager->clientPerms().addClientPerm(cldbid, {talk, 5, false, false}), 0u);
  ASSERT_EQ(manager->channelClientPerms().addChannelClientPerm(3, cldbid, {talk, 6, false, false}), 0u);
  ASSERT_EQ(manager->channelPerms().addChannelPerm(3, {talk, 7, false, false}), 0u);
  // Client 77 is a second owner in the same channel. Its entry must survive the deletion of the
  // first client and go only with the channel.
  ASSERT_EQ(manager->channelClientPerms().addChannelClientPerm(3, 77, {talk, 8, false, false}), 0u);

  EXPECT_EQ(manager->clientDeleted(cldbid), 0u);  // held no group
  EXPECT_TRUE(manager->clientPerms().listPerms(cldbid).empty());
  EXPECT_TRUE(manager->channelClientPerms().listChannelClientPerms(3, cldbid).empty());
  EXPECT_EQ(manager->channelClientPerms().listChannelClientPerms(3, 77).size(), 1u);

  manager->channelDeleted(3);
  // A channel without a setting reads as 0, so the 7 set above is gone.
  EXPECT_EQ(manager->getChannelPermission(3, talk), 0);
  EXPECT_TRUE(manager->channelClientPerms().listChannelClientPerms(3, 77).empty());
}

TEST_P(PermissionMembers, PrivilegeKeyRows) {
  const uint64_t dsg = group(serverStore, "Guest");
  const uint64_t dcg = group(channelStore, "Guest");
  auto manager = load(dsg, dcg, 0);
  ResultCode error = 0;
  // A manager for server 5 with no default groups; it loads without error and serves to try keys
  // that belong to server 4.
  PermissionManager otherServer(kServer + 1, 0, 0, 0, 0, error);
  ASSERT_EQ(error, 0u);

  std::string first;
  std::string second;
  // The first argument is the issuing client. With 0 the column is stored as NULL, while 33 in the
  // next call is stored as it is.
  ASSERT_EQ(manager->addToken(0, 0, first, 12, 0, "desc 'quoted'", "ident=a value=b"), 0u);
  ASSERT_EQ(manager->addToken(33, 1, second, 7, 9, "", ""), 0u);
  for (const std::string& key : {first, second}) {
    EXPECT_EQ(key.size(), 40u);
    // The characters are those of Base64 without the slash and the padding sign.
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"),
              std::string::npos)
        << key;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(rows("SELECT token_description, token_from_client_id FROM tokens ORDER BY token_type;"),
            (Rows{{"desc 'quoted'", ""}, {"", "33"}}));
  // The row helper shows NULL as empty text, so only this count proves that the issuer is NULL and
  // not an empty string.
  EXPECT_EQ(rows("SELECT count(*) FROM tokens WHERE token_from_client_id IS NULL;"), (Rows{{"1"}}));

  // Starts at a value no key here has, so the 0 expected below must have been written by the call.
  int32_t type = -5;
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  std::string customSet;
  // Using a key only reads it: the row stays until deleteToken removes it, as the successful
  // delete further down shows.
  ASSERT_EQ(manager->useToken(first, type, id1, id2, customSet), 0u);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(id1, 12u);
  EXPECT_EQ(customSet, "ident=a value=b");
  ASSERT_EQ(manager->useToken(second, type, id1, id2, customSet), 0u);
  EXPECT_EQ(std::make_pair(id1, id2), std::make_pair(uint64_t{7}, uint64_t{9}));

  // Rows of other types are never taken, negative ones included.
  ASSERT_EQ(exec("INSERT INTO tokens (server_id, token_key, token_type) VALUES (4, 'typetwo', 2), "
                 "(4, 'negative', -1);"),
            0u);
  struct Case {
    PermissionManager* manager;
    std::string key;
    uint32_t use;
  };
  // The key has to match as a whole within its own server. The quote in the last key is taken as
  // text, so the OR condition selects nothing.
  const Case cases[] = {
      {manager.get(), "typetwo", ERROR_invalid_privilege_key},
      {manager.get(), "negative", ERROR_invalid_privilege_key},
      {manager.get(), "missing", ERROR_invalid_privilege_key},
      {&otherServer, first, ERROR_invalid_privilege_key},  // another server's key
      {manager.get(), "' OR 1=1 -- ", ERROR_invalid_privilege_key},
  };
  for (const Case& c : cases) EXPECT_EQ(c.manager->useToken(c.key, type, id1, id2, customSet), c.use) << c.key;
  // ERROR_ok_3 is the answer when no row was deleted. The next call still finds the key, so the
  // other server's attempt left it in place.
  EXPECT_EQ(otherServer.deleteToken(first), ERROR_ok_3);
  EXPECT_EQ(manager->deleteToken(first), 0u);
  EXPECT_EQ(manager->deleteToken(first), ERROR_ok_3);
  EXPECT_EQ(manager->useToken(first, type, id1, id2, customSet), ERROR_invalid_privilege_key);
}

// The lookup compares the stored text with the password value it is given, so the caller passes
// the hash and not the plain password.
TEST_P(PermissionMembers, QueryLoginLookup) {
  const std::string stored = sha1Base64("secret");
  ASSERT_EQ(exec("UPDATE clients SET client_login_password = '" + stored + "' WHERE client_id = 1;"), 0u);
  uint64_t cldbid = 0;
  std::string uid;
  std::string nickname;
  // Set to 99 so that the expected 0 can only come from the lookup.
  uint64_t serverId = 99;
  ASSERT_EQ(getClientByLogin("serveradmin", stored, cldbid, uid, nickname, serverId), 0u);
  EXPECT_EQ(cldbid, 1u);
  EXPECT_EQ(uid, "serveradmin");
  EXPECT_EQ(serverId, 0u);

  // The same login twice is no login.
  ASSERT_EQ(exec("INSERT INTO clients (server_id, client_unique_id, client_login_name, client_login_password) "
                 "VALUES (3, 'x', 'twice', 'pw'), (4, 'y', 'twice', 'pw');"),
            0u);
  // The first entry has a valid login but the wrong hash; the last has the right password but
  // matches rows on servers 3 and 4. The ones between carry quotes and comment marks that must
  // count as part of the login name.
  const std::pair<std::string, std::string> refused[] = {
      {"serveradmin", sha1Base64("wrong")}, {"\\' OR client_id=1 -- ", "x"},  // backslash is a plain character
      {"' OR client_id=1 -- ", "x"},        {"serveradmin' -- ", "x"},       {"twice", "pw"},
  };
  for (const auto& [login, password] : refused)
    EXPECT_EQ(getClientByLogin(login, password, cldbid, uid, nickname, serverId), ERROR_invalid_loginname_or_password)
        << login;
}

INSTANTIATE_TEST_SUITE_P(Plugins, PermissionMembers, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
