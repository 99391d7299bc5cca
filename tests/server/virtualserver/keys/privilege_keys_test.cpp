// Privilege keys on a real, initialised server object with its permission
// state loaded from SQLite and clients that the tests put online: made by
// clients or the server, used once, deleted.

#include "server/virtualserver/keys/privilege_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/client_statements.h"
#include "server/db_test_support.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"

namespace {

constexpr uint16_t kVoice = 3;
constexpr uint16_t kQuery = 4;
constexpr uint16_t kPowerless = 6;
constexpr uint16_t kAdminLogin = 7;

int32_t perm(const char* name) { return static_cast<int32_t>(getPermissionIdByName(name)); }

class PrivilegeKeys : public vstest::VirtualServerDatabase {
 protected:
  // A top channel "Lobby" with the sub-channel "Back room".
  std::vector<StartChannel> startChannels() override {
    // The sub-channel names its parent by address, because lobby is still 0 when this list is
    // built.
    return {{&lobby, nullptr, "Lobby"}, {&backRoom, &lobby, "Back room"}};
  }

  // Builds the cast for every test: a group needing add power 50, a template group, a channel
  // group, and four clients whose rights differ in exactly what the refusals depend on.
  void SetUp() override {
    VirtualServerDatabase::SetUp();
    if (!ready()) return;
    // The lock is held while addClient takes it again, so it has to be re-entrant within a thread.
    VirtualServerBase::ServerLock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    PermGroupMgr& serverGroups = permissions.serverGroups();
    ASSERT_EQ(serverGroups.addGroup("Admin", GroupType::Regular, adminGroup, true), 0u);
    // This sets the bar for keys to the Admin group: the voice and query clients with 75 clear it,
    // the powerless one with 10 doesn't.
    ASSERT_EQ(serverGroups.addPerm(adminGroup, perm("i_group_needed_member_add_power"), 50, {}, true), 0u);
    ASSERT_EQ(serverGroups.addGroup("Template", GroupType::Template, templateGroup, true), 0u);
    ASSERT_EQ(permissions.channelGroups().addGroup("Moderator", GroupType::Regular, operatorGroup, true), 0u);

    addClient(kVoice, "voice-uid", false,
              {{"b_virtualserver_token_add", 1},
               {"b_virtualserver_token_use", 1},
               {"b_virtualserver_token_delete", 1},
               {"i_group_member_add_power", 75}});
    // The shipped Guest group may use keys; this client is denied on its own.
    addClient(kQuery, "query-uid", true,
              {{"b_virtualserver_token_add", 1}, {"b_virtualserver_token_use", 0}, {"i_group_member_add_power", 75}});
    addClient(kPowerless, "weak-uid", false, {{"b_virtualserver_token_add", 1}, {"i_group_member_add_power", 10}});
    // The login may use keys, so its refusal in UseRefusals comes from what it is and not from a
    // missing right. It may not add any, which AddIsCheckedInOrder relies on.
    addClient(kAdminLogin, "serveradmin", true, {{"b_virtualserver_token_use", 1}});
  }

  // The database row comes first because it yields the database id, which both the online client
  // and its permissions are keyed on. A failed ASSERT in here leaves only this helper; SetUp would
  // carry on.
  void addClient(uint16_t clientId, const std::string& uid, bool isQuery,
                 std::vector<std::pair<const char*, int32_t>> perms) {
    uint64_t cldbid = 0;
    ASSERT_EQ(dbInsertClient(serverId, cldbid, uid, uid), 0u);
    VirtualServerBase::OnlineClient client(cldbid, uid, lobby, isQuery);
    client.nickname = uid;
    // Voice and query clients get separate receivers, so a test can read the two message forms
    // apart.
    client.transmission = isQuery ? static_cast<TransmissionReceiveBase*>(&query) : &voice;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(clientId, client);
    for (const auto& [name, value] : perms)
      ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(cldbid, {perm(name), value, false, false}), 0u);
  }

  uint64_t dbid(uint16_t clientId) {
    VirtualServerBase::ServerLock lock(*server);
    return server->getClient(clientId)->databaseId;
  }

  // What the sqlite3 client prints for `sql` on the server's database file.
  std::string sqlite(const std::string& sql) {
    // The statement stands between double quotes for the shell, so it must hold none itself.
    // Errors are folded into the output, which makes an empty result the sign of success that
    // callers assert.
    const std::string command = "sqlite3 '" + (dir.path() / "kl3.sqlitedb").string() + "' \"" + sql + "\" 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  }

  // Takes the lock and then calls dbid, which takes it once more; this too relies on the lock
  // being re-entrant.
  std::set<uint64_t> groupsOf(uint16_t clientId) {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissionManager().getClientServerGroups(dbid(clientId));
  }

  // Receivers outlive the server, which tells them its clients left.
  RecordingReceive voice{true};
  // The flag marks the kind of client: true for voice, false for query.
  RecordingReceive query{false};
  uint64_t lobby = 0, backRoom = 0;
  uint64_t adminGroup = 0, templateGroup = 0, operatorGroup = 0;
};

TEST_P(PrivilegeKeys, AddIsCheckedInOrder) {
  struct Case {
    const char* what;
    uint16_t invoker;
    // 0 makes a key for a server group, 1 for a channel group.
    int32_t type;
    uint64_t id1;
    // The channel for a channel-group key; a server-group key must leave it 0.
    uint64_t id2;
    std::string customSet;
    uint32_t code;
  };
  // Invoker 0 is the server, which is free of the power check but not of the group check: instance
  // template 3 is refused for it too. The missing channel 999 is refused for a client here, while
  // the server may make such a key, as UseJoinsOnceAndTheKeyGoes shows.
  const Case cases[] = {
      {"server group with a channel", kVoice, 0, adminGroup, 5, "", ERROR_invalid_parameter},
      {"unknown type", kVoice, 2, adminGroup, 0, "", ERROR_invalid_parameter},
      {"template group", kVoice, 0, templateGroup, 0, "", ERROR_invalid_group_id},
      {"instance template", 0, 0, 3, 0, "", ERROR_invalid_group_id},
      {"query group", kVoice, 0, 2, 0, "", ERROR_invalid_parameter},
      {"unknown group", kVoice, 0, 999, 0, "", ERROR_invalid_group_id},
      {"not connected", 99, 0, adminGroup, 0, "", ERROR_invalid_clientid},
      {"custom set without record", kVoice, 0, adminGroup, 0, "|", ERROR_invalid_parameter},
      {"record without ident", kVoice, 0, adminGroup, 0, "value=1", ERROR_parameter_not_found},
      {"power below the group's", kPowerless, 0, adminGroup, 0, "", ERROR_insufficient_client_permissions},
      {"no right to add", kAdminLogin, 0, adminGroup, 0, "", ERROR_insufficient_client_permissions},
      {"by the server", 0, 0, adminGroup, 0, "", ERROR_ok},
      {"channel that does not exist", kVoice, 1, operatorGroup, 999, "", ERROR_invalid_channelid},
      {"by a voice client", kVoice, 1, operatorGroup, backRoom, "ident=a value=b", ERROR_ok},
  };
  for (const Case& c : cases) {
    std::string key;
    EXPECT_EQ(privilegeKeyAdd(*server, c.invoker, c.type, c.id1, c.id2, key, "", c.customSet), c.code) << c.what;
  }
}

TEST_P(PrivilegeKeys, TheInvokerReceivesTheKeyInItsForm) {
  std::string voiceKey;
  std::string queryKey;
  ASSERT_EQ(privilegeKeyAdd(*server, kVoice, 0, adminGroup, 0, voiceKey, "for a friend", ""), 0u);
  ASSERT_EQ(privilegeKeyAdd(*server, kQuery, 0, adminGroup, 0, queryKey, "", ""), 0u);
  // The whole list is compared, so each invoker gets its own key and nothing else. A voice client
  // reads a notification, a query client the bare answer.
  EXPECT_EQ(voice.texts(), (std::vector<std::string>{"notifytokenadd token=" + voiceKey}));
  EXPECT_EQ(query.texts(), (std::vector<std::string>{"token=" + queryKey}));
  EXPECT_EQ(voiceKey.size(), 40u);
}

TEST_P(PrivilegeKeys, UseJoinsOnceAndTheKeyGoes) {
  std::string key;
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", "ident=forum value=one\\stwo"), 0u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), 0u);
  // The set is compared as a whole: Admin is the only group stored for the client.
  EXPECT_EQ(groupsOf(kVoice), (std::set<uint64_t>{adminGroup}));
  // The first use deleted the key, so it is now as unknown as one that never existed.
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), ERROR_invalid_privilege_key);

  // A member already: 2561, and the key is used up all the same.
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), ERROR_duplicate_entry);
  // ERROR_ok_3 is the answer for a key that is no longer there, which proves the failed join used
  // it up.
  EXPECT_EQ(privilegeKeyDelete(*server, 0, key), ERROR_ok_3);

  // A channel-group key.
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 1, operatorGroup, backRoom, key, "", ""), 0u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), 0u);
  EXPECT_EQ(server->permissionManager().findClientChannelGroup(backRoom, dbid(kVoice), nullptr).second, operatorGroup);

  // The server may make a key for a channel that is gone by the time it is
  // used: the join fails and the key stays.
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 1, operatorGroup, 999, key, "", ""), 0u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), ERROR_invalid_channelid);
  // A plain 0, unlike the ERROR_ok_3 above, shows that the key was still stored and is only
  // deleted now.
  EXPECT_EQ(privilegeKeyDelete(*server, 0, key), 0u);
}

// A key is good once: when the database keeps its row, its join is taken
// back and the refusal answered; the key works once the database lets go.
TEST_P(PrivilegeKeys, AKeyWhoseRowStaysJoinsNothing) {
  std::string serverKey;
  std::string channelKey;
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, serverKey, "", ""), 0u);
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 1, operatorGroup, backRoom, channelKey, "", ""), 0u);
  // Gives the channel the group comes from together with the group, so a group inherited from
  // elsewhere can be told from one set in the back room.
  const auto channelGroup = [&] {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissions().getClientChannelGroup(backRoom, dbid(kVoice));
  };
  // Taken before any use, so the test can demand the same state after the rollback without knowing
  // which group the client starts with.
  const auto inherited = channelGroup();
  // The server's own statements can't make a trigger (they are split at
  // each semicolon); the sqlite3 client makes it on the same file.
  ASSERT_EQ(sqlite("CREATE TRIGGER refuse_token_delete BEFORE DELETE ON tokens BEGIN SELECT "
                   "RAISE(ABORT, 'refused by the test'); END;"),
            "");

  // The client can't keep the group when the delete fails, or the same key could be used again and
  // again. The server key and the channel key are both tried, as each has its own kind of
  // membership to take back.
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, serverKey, 0, true), ERROR_database_error);
  EXPECT_EQ(groupsOf(kVoice).count(adminGroup), 0u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, channelKey, 0, true), ERROR_database_error);
  EXPECT_EQ(channelGroup(), inherited);

  // With the trigger gone the very same keys work, so the failed uses left their rows whole.
  ASSERT_EQ(sqlite("DROP TRIGGER refuse_token_delete;"), "");
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, serverKey, 0, true), 0u);
  EXPECT_EQ(groupsOf(kVoice).count(adminGroup), 1u);
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, channelKey, 0, true), 0u);
  EXPECT_EQ(channelGroup(), (std::pair<uint64_t, uint64_t>{backRoom, operatorGroup}));
}

TEST_P(PrivilegeKeys, UseRefusals) {
  std::string key;
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  struct Case {
    const char* what;
    uint16_t client;
    std::string key;
    uint32_t code;
  };
  // The two byte cases contain the real key and answer ERROR_invalid_parameter, not
  // ERROR_invalid_privilege_key: the text is checked before any lookup. The query client's own 0
  // for the use right beats what its group grants.
  const Case cases[] = {
      {"the server", 0, key, ERROR_invalid_clientid},
      {"not connected", 99, key, ERROR_invalid_clientid},
      {"the serveradmin login", kAdminLogin, key, ERROR_invalid_client_type},
      {"a control byte", kVoice, key + "\n", ERROR_invalid_parameter},
      {"a byte above 126", kVoice, "\x7f" + key, ERROR_invalid_parameter},
      {"no right to use", kQuery, key, ERROR_insufficient_client_permissions},
      {"unknown key", kVoice, "nokey", ERROR_invalid_privilege_key},
  };
  for (const Case& c : cases) EXPECT_EQ(privilegeKeyUse(*server, c.client, c.key, 0, true), c.code) << c.what;
  EXPECT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), 0u);  // none of them used it up
}

TEST_P(PrivilegeKeys, TheServerAdminKeyStopsTheQuestion) {
  std::string key;
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  // Puts the key in the server's properties, switches the question on and saves, so that both the
  // memory and the database hold it before the key is spent.
  auto ask = [&](const std::string& stored) {
    server->setTextVariable(server_prop::virtualserver_autogenerated_privilegekey, stored);
    server->setVariableAsBool(server_prop::virtualserver_ask_for_privilegekey, true);
    ASSERT_EQ(server->saveServerProperties(), 0u);
  };
  // Reads the database and not the server object, to show that the change was saved. A missing row
  // and an empty value both come back as an empty string.
  auto storedKey = [&]() {
    const auto found = rows("SELECT value FROM server_properties WHERE server_id = " + std::to_string(serverId) +
                            " AND ident = 'virtualserver_autogenerated_privilegekey';");
    return found.empty() ? std::string() : found[0][0];
  };
  ask(key);
  ASSERT_EQ(storedKey(), key);
  // Using the key clears the stored copy and the question, in memory and in the database.
  ASSERT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), 0u);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_autogenerated_privilegekey), "");
  EXPECT_FALSE(server->getVariableAsBool(server_prop::virtualserver_ask_for_privilegekey));
  EXPECT_EQ(storedKey(), "");

  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  ask(key);
  // The powerless client has no delete right. The refusal leaves the key in place, as the next
  // delete succeeds.
  EXPECT_EQ(privilegeKeyDelete(*server, kPowerless, key), ERROR_insufficient_client_permissions);
  EXPECT_EQ(privilegeKeyDelete(*server, kVoice, key), 0u);
  // Deleting the key clears the stored copy just as using it does.
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_autogenerated_privilegekey), "");
  EXPECT_EQ(privilegeKeyDelete(*server, kVoice, key), ERROR_ok_3);
}

TEST_P(PrivilegeKeys, ChannelGroupPowerIsInheritedFromTheParentChannel) {
  {
    VirtualServerBase::ServerLock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    // The group both grants and demands add power: whoever holds it brings 60 against the needed
    // 50.
    ASSERT_EQ(permissions.channelGroupAddPerm(operatorGroup, perm("i_group_member_add_power"), 60), 0u);
    ASSERT_EQ(permissions.channelGroupAddPerm(operatorGroup, perm("i_group_needed_member_add_power"), 50), 0u);
  }
  std::string key;
  // Without the group the client has only its own 10, which is below 50.
  EXPECT_EQ(privilegeKeyAdd(*server, kPowerless, 1, operatorGroup, backRoom, key, "", ""),
            ERROR_insufficient_client_permissions);
  {
    VirtualServerBase::ServerLock lock(*server);
    // The group is set in the lobby and not in the back room, so the key made next can only be
    // allowed through the parent.
    ASSERT_EQ(server->permissionManager().channelGroupSetClient(operatorGroup, lobby, dbid(kPowerless), false), 0u);
  }
  // The group held in the lobby counts in its sub-channel.
  EXPECT_EQ(privilegeKeyAdd(*server, kPowerless, 1, operatorGroup, backRoom, key, "", ""), 0u);
}

TEST_P(PrivilegeKeys, PermissionLogLinesFollowTheServersSwitch) {
  std::string key;
  // With the switch off the key is still made; only the line about it is left out.
  server->setVariableAsBool(server_prop::virtualserver_log_permissions, false);
  log.clear();
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  EXPECT_TRUE(log.textsStartingWith("client ").empty());

  server->setVariableAsBool(server_prop::virtualserver_log_permissions, true);
  // The id in the log is the database id, not the connection's client id.
  const std::string voiceName = "'voice-uid'(id:" + std::to_string(dbid(kVoice)) + ")";
  const std::string operatorText = "channelgroup 'Moderator'(id:" + std::to_string(operatorGroup) +
                                   ") and channel 'Back room'(id:" + std::to_string(backRoom) + ")";
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, adminGroup, 0, key, "", ""), 0u);
  ASSERT_EQ(privilegeKeyAdd(*server, kVoice, 1, operatorGroup, backRoom, key, "", ""), 0u);
  ASSERT_EQ(privilegeKeyUse(*server, kVoice, key, 0, true), 0u);
  // Exactly three lines are expected, in the order of the calls. Using a key writes one line that
  // covers both the use and the join, and it quotes the key, while the lines for adding don't.
  EXPECT_EQ(
      log.textsStartingWith("client "),
      (std::vector<std::string>{
          "client 'server'(id:0) added privilege key for servergroup 'Admin'(id:" + std::to_string(adminGroup) + ")",
          "client " + voiceName + " added privilege key for " + operatorText,
          "client " + voiceName + " used privilege key '" + key + "' and was added to " + operatorText}));
  for (const auto& line : log.lines())
    if (line.text.starts_with("client ")) {
      EXPECT_EQ(line.level, LOG_INFO);
      EXPECT_EQ(line.channel, "VirtualServer");
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PrivilegeKeys, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
