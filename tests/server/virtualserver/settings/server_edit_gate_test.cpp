// The rights serveredit asks per changed property, the values it refuses
// even with those rights, and what it stores outside the property rows: the
// server's row and the file-transfer service's bandwidth limits.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/virtual_server_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/file_service_server_fixture.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/settings/server_settings.h"

namespace {

// Drives serverEdit() as clients with chosen rights and checks which permission a refusal names,
// which values stay refused in spite of every right, and where an accepted edit ends up. Results
// are read from three places: the live server object, the server's database row through
// storedRow(), and the file-transfer service through serviceLimits(). Accepted edits stay in force
// on the fixture's server, so the order of edits within a test matters.
class ServerEditGate : public vstest::FileServiceServer {
 protected:
  // The edit as serveredit takes it from `invokerId` (0: the server's own).
  ResultCode edit(uint16_t invokerId, const std::string& text) {
    // The options argument keeps its default, so edits made through this helper are not marked
    // internal, even for invoker 0. A test that needs the flag calls serverEdit() directly.
    return server->settings().serverEdit(invokerId, text);
  }
  // The name of the permission a refusal names.
  static std::string refusedName(ResultCode refusal) { return getPermissionName(refusal.refusedPermission()); }
  // The (download, upload) limits the file-transfer service holds for the server.
  bandwidth::Pair serviceLimits() {
    filetransfer::FileManager& service = *manager->fileManager();
    // The entry found below belongs to the service, so the mutex is held until its limit has been
    // copied into the return value. The pointer must not leave this function.
    LockGuard<Mutex> lock(service.mutex());
    ResultCode error = ERROR_ok;
    const filetransfer::ServerEntry* entry = service.findVirtualServer(serverId, error);
    // A missing entry is reported without stopping, since the function returns a value. The return
    // line then falls back to an empty pair instead of following the null pointer.
    EXPECT_NE(entry, nullptr);
    return entry != nullptr ? entry->node.limit() : bandwidth::Pair{};
  }
  // Port, autostart flag and machine id as the server's row holds them.
  Variables storedRow() {
    // A second server object loads its values from the database, so the result shows what was
    // stored and not what the live server holds in memory.
    auto reread = makeServer();
    // The row's values come back even when the server has no property rows.
    const ResultCode loaded = reread->loadServerProperties();
    EXPECT_TRUE(loaded.ok() || loaded == ERROR_database_empty_result_set) << loaded.message();
    // A separate set of variables that outlives the reread server. Just the three properties in
    // the loop are copied into it, so reading another one from the result says nothing about the
    // database.
    Variables row(virtualServerPropertyPrototype());
    for (uint64_t index :
         {server_prop::virtualserver_port, server_prop::virtualserver_autostart, server_prop::virtualserver_machine_id})
      EXPECT_EQ(row.setVariableAsString(index, reread->getVariableAsString(index)), ERROR_ok);
    return row;
  }

  // Every right an edit asks for.
  const std::vector<std::string> allRights = {
      "b_virtualserver_modify_reserved_slots",
      "b_virtualserver_modify_needed_identity_security_level",
      "b_virtualserver_modify_min_client_version",
      "b_virtualserver_modify_port",
      "b_virtualserver_modify_icon_id",
      "b_virtualserver_modify_autostart",
      "b_virtualserver_change_machine_id",
      "b_virtualserver_modify_ft_quotas",
      "b_virtualserver_modify_name",
      "b_virtualserver_modify_welcomemessage",
      "b_virtualserver_modify_maxclients",
      "b_virtualserver_modify_password",
      "b_virtualserver_modify_hostmessage",
      "b_virtualserver_modify_hostbanner",
      "b_virtualserver_modify_channel_temp_delete_delay_default",
      "b_virtualserver_modify_hostbutton",
      "b_virtualserver_modify_priority_speaker_dimm_modificator",
      "b_virtualserver_modify_complain",
      "b_virtualserver_modify_antiflood",
      "b_virtualserver_modify_log_settings",
      "b_virtualserver_modify_channel_forced_silence",
      "b_virtualserver_modify_default_servergroup",
      "b_virtualserver_modify_default_channelgroup",
      "b_virtualserver_modify_default_channeladmingroup",
      "b_virtualserver_modify_ft_settings",
      "b_virtualserver_modify_weblist",
      "b_virtualserver_modify_codec_encryption_mode",
      "b_virtualserver_modify_nickname",
  };
};

// Takes each property, or a small group sharing one right, through a refusal and two accepted
// edits. The refusal must name the expected permission, and a client holding that single
// permission must then succeed. This ties each row of the table to one right from both sides: it
// is needed, and it is enough.
TEST_P(ServerEditGate, EachChangedPropertyNeedsItsOwnRight) {
  if (!ready()) return;
  struct Case {
    const char* edit;
    const char* permission;
  };
  // Several properties can share a right: the desktop, Android and iOS minimum versions all ask
  // for the same one. Rows that change several properties at once, such as the five log flags,
  // must still be satisfied by one right. A property added to an existing right belongs here as a
  // further row.
  const Case cases[] = {
      {"virtualserver_reserved_slots=2", "b_virtualserver_modify_reserved_slots"},
      {"virtualserver_needed_identity_security_level=20", "b_virtualserver_modify_needed_identity_security_level"},
      {"virtualserver_min_client_version=5", "b_virtualserver_modify_min_client_version"},
      {"virtualserver_min_android_version=5", "b_virtualserver_modify_min_client_version"},
      {"virtualserver_min_ios_version=5", "b_virtualserver_modify_min_client_version"},
      {"virtualserver_port=9999", "b_virtualserver_modify_port"},
      {"virtualserver_icon_id=12", "b_virtualserver_modify_icon_id"},
      {"virtualserver_autostart=0", "b_virtualserver_modify_autostart"},
      {"virtualserver_machine_id=other", "b_virtualserver_change_machine_id"},
      {"virtualserver_download_quota=10", "b_virtualserver_modify_ft_quotas"},
      {"virtualserver_upload_quota=10", "b_virtualserver_modify_ft_quotas"},
      {"virtualserver_name=n", "b_virtualserver_modify_name"},
      {"virtualserver_name_phonetic=n", "b_virtualserver_modify_name"},
      {"virtualserver_welcomemessage=w", "b_virtualserver_modify_welcomemessage"},
      {"virtualserver_maxclients=40", "b_virtualserver_modify_maxclients"},
      {"virtualserver_password=p", "b_virtualserver_modify_password"},
      {"virtualserver_hostmessage=h", "b_virtualserver_modify_hostmessage"},
      {"virtualserver_hostmessage_mode=1", "b_virtualserver_modify_hostmessage"},
      {"virtualserver_hostbanner_url=u", "b_virtualserver_modify_hostbanner"},
      {"virtualserver_hostbanner_mode=1", "b_virtualserver_modify_hostbanner"},
      {"virtualserver_channel_temp_delete_delay_default=5", "b_virtualserver_modify_channel_temp_delete_delay_default"},
      {"virtualserver_hostbanner_gfx_url=u", "b_virtualserver_modify_hostbanner"},
      {"virtualserver_hostbanner_gfx_interval=60", "b_virtualserver_modify_hostbanner"},
      {"virtualserver_hostbutton_tooltip=t", "b_virtualserver_modify_hostbutton"},
      {"virtualserver_hostbutton_url=u", "b_virtualserver_modify_hostbutton"},
      {"virtualserver_hostbutton_gfx_url=u", "b_virtualserver_modify_hostbutton"},
      {"virtualserver_priority_speaker_dimm_modificator=-10",
       "b_virtualserver_modify_priority_speaker_dimm_modificator"},
      {"virtualserver_complain_autoban_count=3", "b_virtualserver_modify_complain"},
      {"virtualserver_complain_autoban_time=3 virtualserver_complain_remove_time=3", "b_virtualserver_modify_complain"},
      {"virtualserver_antiflood_points_tick_reduce=3", "b_virtualserver_modify_antiflood"},
      {"virtualserver_antiflood_points_needed_command_block=3", "b_virtualserver_modify_antiflood"},
      {"virtualserver_antiflood_points_needed_plugin_block=3", "b_virtualserver_modify_antiflood"},
      {"virtualserver_antiflood_points_needed_ip_block=3", "b_virtualserver_modify_antiflood"},
      {"virtualserver_log_client=1", "b_virtualserver_modify_log_settings"},
      {"virtualserver_log_query=1 virtualserver_log_server=1 virtualserver_log_channel=1 "
       "virtualserver_log_permissions=1 virtualserver_log_filetransfer=1",
       "b_virtualserver_modify_log_settings"},
      {"virtualserver_min_clients_in_channel_before_forced_silence=3", "b_virtualserver_modify_channel_forced_silence"},
      {"virtualserver_default_server_group=8", "b_virtualserver_modify_default_servergroup"},
      {"virtualserver_default_channel_group=8", "b_virtualserver_modify_default_channelgroup"},
      {"virtualserver_default_channel_admin_group=5", "b_virtualserver_modify_default_channeladmingroup"},
      {"virtualserver_max_download_total_bandwidth=100000", "b_virtualserver_modify_ft_settings"},
      {"virtualserver_max_upload_total_bandwidth=100000", "b_virtualserver_modify_ft_settings"},
      {"virtualserver_file_storage_class=c", "b_virtualserver_modify_ft_settings"},
      {"virtualserver_weblist_enabled=0", "b_virtualserver_modify_weblist"},
      {"virtualserver_codec_encryption_mode=1", "b_virtualserver_modify_codec_encryption_mode"},
      {"virtualserver_nickname=abc", "b_virtualserver_modify_nickname"},
  };
  const uint16_t powerless = addClient({});
  for (const Case& c : cases) {
    // The refusal is tried before the accepted edits, because an accepted edit leaves its value
    // set on the server for everything that follows.
    const ResultCode refused = edit(powerless, c.edit);
    EXPECT_EQ(refused, ERROR_insufficient_client_permissions) << c.edit;
    // The error code is the same for each missing right, so the permission carried in the result
    // is what tells the rows apart.
    EXPECT_EQ(refusedName(refused), c.permission) << c.edit;
    // That one right is enough, for a voice client as for a query client.
    EXPECT_EQ(edit(addClient({c.permission}, false), c.edit), ERROR_ok) << c.edit;
    // New clients are added for each row, so a right given for one property cannot help with the
    // next.
    EXPECT_EQ(edit(addClient({c.permission}, true), c.edit), ERROR_ok) << c.edit;
  }
}

TEST_P(ServerEditGate, RightsAreAskedInTheirFixedOrderWhateverTheEditsOrder) {
  if (!ready()) return;
  // This client may change the name but neither the nickname nor the client limit. The edit lists
  // the nickname first, yet the refusal must name the client limit, so that right is asked before
  // the nickname's.
  const uint16_t nameOnly = addClient({"b_virtualserver_modify_name"});
  const ResultCode maxClients =
      edit(nameOnly, "virtualserver_nickname=abc virtualserver_maxclients=5 virtualserver_name=n");
  EXPECT_EQ(maxClients, ERROR_insufficient_client_permissions);
  EXPECT_EQ(refusedName(maxClients), "b_virtualserver_modify_maxclients");
  const uint16_t powerless = addClient({});
  // With no rights at all, the refusal names the first right asked. Reserved slots stand last in
  // the text but come before both name and nickname in the check.
  const ResultCode slots =
      edit(powerless, "virtualserver_nickname=abc virtualserver_name=n virtualserver_reserved_slots=1");
  EXPECT_EQ(slots, ERROR_insufficient_client_permissions);
  EXPECT_EQ(refusedName(slots), "b_virtualserver_modify_reserved_slots");
  // An invoker that is not online is refused.
  EXPECT_EQ(edit(999, "virtualserver_name=n"), ERROR_invalid_clientid);
  // The protocol key pair is no edit's business, whoever asks.
  EXPECT_EQ(edit(addClient(allRights), "virtualserver_protocol_verify_keypair=AAAA"), ERROR_invalid_parameter);
  // The internal flag does not open this property, unlike the file base, which an internal edit
  // may change.
  EXPECT_EQ(server->settings().serverEdit(0, "virtualserver_protocol_verify_keypair=AAAA", {.internal = true}),
            ERROR_invalid_parameter);
}

// Uses a client holding all rights in allRights, so a refusal in the table comes from the value.
// It covers limits that depend on another property, a numeric range, and group ids whose type does
// not suit a default group.
TEST_P(ServerEditGate, ValuesARightCannotMakeValid) {
  if (!ready()) return;
  // Filled in by addGroup(), which hands the new ids back through its third argument. The table
  // needs them as text, so it is built after the groups exist.
  uint64_t templateServerGroup = 0, templateChannelGroup = 0;
  {
    // The group managers are used under the server lock. The block ends the lock before the first
    // edit is made.
    VirtualServerBase::ServerLock lock(*server);
    PermissionManager& permissions = server->permissionManager();
    ASSERT_EQ(permissions.serverGroups().addGroup("Template", GroupType::Template, templateServerGroup, true),
              ERROR_ok);
    ASSERT_EQ(permissions.channelGroups().addGroup("Template", GroupType::Template, templateChannelGroup, true),
              ERROR_ok);
    // The table expects group 2 to be refused as a default for being a query group. This check
    // makes a changed group setup fail here, where the cause is plain.
    ASSERT_EQ(permissions.getServerGroupType(2), GroupType::Query);  // the instance's ServerQuery guests
  }
  const std::string serverTemplate = std::to_string(templateServerGroup);
  const std::string channelTemplate = std::to_string(templateChannelGroup);
  struct Case {
    std::string edit;
    uint32_t error;
  };
  // Reserved slots may equal the client limit but not exceed it: 32 passes and 33 fails against
  // the limit in force. When one edit sets both, the new values are compared with each other, so
  // 33 with 40 passes and 11 with 10 fails. The speaker dimming range is -40 to 0 with both ends
  // included. Template groups, query groups and unknown ids all give ERROR_invalid_group_id.
  const std::vector<Case> cases = {
      {"virtualserver_reserved_slots=32", ERROR_ok},
      {"virtualserver_reserved_slots=33", ERROR_invalid_parameter},
      {"virtualserver_reserved_slots=33 virtualserver_maxclients=40", ERROR_ok},
      {"virtualserver_reserved_slots=11 virtualserver_maxclients=10", ERROR_invalid_parameter},
      {"virtualserver_priority_speaker_dimm_modificator=-40", ERROR_ok},
      {"virtualserver_priority_speaker_dimm_modificator=0", ERROR_ok},
      {"virtualserver_priority_speaker_dimm_modificator=-41", ERROR_invalid_parameter},
      {"virtualserver_priority_speaker_dimm_modificator=1", ERROR_invalid_parameter},
      {"virtualserver_default_server_group=" + serverTemplate, ERROR_invalid_group_id},
      {"virtualserver_default_server_group=2", ERROR_invalid_group_id},
      {"virtualserver_default_server_group=999", ERROR_invalid_group_id},
      {"virtualserver_default_channel_group=" + channelTemplate, ERROR_invalid_group_id},
      {"virtualserver_default_channel_group=999", ERROR_invalid_group_id},
      {"virtualserver_default_channel_admin_group=" + channelTemplate, ERROR_invalid_group_id},
      {"virtualserver_default_channel_admin_group=5", ERROR_ok},
  };
  // In this order: an accepted edit stands for the cases after it.
  const uint16_t admin = addClient(allRights);
  for (const Case& c : cases) EXPECT_EQ(edit(admin, c.edit), c.error) << c.edit;
}

// Port, autostart and machine id are kept in the server's row apart from the other properties, so
// a refused edit must leave two places untouched. The test tries a refusal for missing rights and
// one for a bad value, then an edit that is accepted.
TEST_P(ServerEditGate, RefusedEditsChangeNeitherPropertiesNorTheServerRow) {
  if (!ready()) return;
  const uint16_t powerless = addClient({});
  const uint16_t admin = addClient(allRights);
  // Read before the first edit as the baseline for the port comparison below.
  const Variables rowBefore = storedRow();
  // Mixes a plain property with one of the row, so a partial write to either place would show in
  // the checks that follow.
  EXPECT_EQ(edit(powerless, "virtualserver_name=Taken virtualserver_port=4711"), ERROR_insufficient_client_permissions);
  // Past the rights, a value check of the edit refuses it after them.
  EXPECT_EQ(edit(admin, "virtualserver_port=4711 virtualserver_hostbanner_gfx_interval=59"),
            ERROR_invalid_parameter_size);
  EXPECT_NE(server->getVariableAsString(server_prop::virtualserver_name), "Taken");
  // Has to come before the accepted edit, which stores the same port 4711 that the refused ones
  // asked for.
  EXPECT_EQ(storedRow().getVariableAsString(server_prop::virtualserver_port),
            rowBefore.getVariableAsString(server_prop::virtualserver_port));

  ASSERT_EQ(edit(admin, "virtualserver_port=4711 virtualserver_autostart=0 virtualserver_machine_id=m2"), ERROR_ok);
  // Read again from the database, since the earlier copy does not follow later edits.
  const Variables row = storedRow();
  EXPECT_EQ(row.getVariableAsInt(server_prop::virtualserver_port), 4711);
  EXPECT_FALSE(row.getVariableAsBool(server_prop::virtualserver_autostart));
  EXPECT_EQ(row.getVariableAsString(server_prop::virtualserver_machine_id), "m2");
  // The row holds the port already: no modification, still a success.
  EXPECT_EQ(edit(admin, "virtualserver_port=4711 virtualserver_name=Again"), ERROR_ok);
  EXPECT_EQ(storedRow().getVariableAsInt(server_prop::virtualserver_port), 4711);
  // The unchanged port must not end the edit early: the new name in the same command still has to
  // be applied.
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_name), "Again");
}

TEST_P(ServerEditGate, BandwidthLimitsReachTheFileTransferService) {
  if (!ready()) return;
  // The starting limits are whatever the service holds, so the first comparison takes the
  // untouched upload value from here.
  const bandwidth::Pair before = serviceLimits();
  ASSERT_EQ(edit(0, "virtualserver_max_download_total_bandwidth=100000"), ERROR_ok);
  // The pair is (download, upload). Changing the download limit leaves index 1 as it was.
  EXPECT_EQ(serviceLimits(), (bandwidth::Pair{100000, before[1]}));
  // Below the service's floor a limit is raised to it.
  ASSERT_EQ(edit(0, "virtualserver_max_upload_total_bandwidth=1000"), ERROR_ok);
  // The requested 1000 becomes kMinimumLimit, while the download limit of 100000 from the previous
  // edit stays.
  EXPECT_EQ(serviceLimits(), (bandwidth::Pair{100000, bandwidth::kMinimumLimit}));

  // Once the service no longer knows the server, every edit is refused.
  manager->fileManager()->removeVirtualServer(serverId);
  // Kept at the end because the removal makes later edits fail. Even a name change, which has
  // nothing to do with bandwidth, is refused, and the next check shows that the name was not set.
  EXPECT_EQ(edit(0, "virtualserver_name=Unknown"), ERROR_invalid_server_connection_handler_id);
  EXPECT_NE(server->getVariableAsString(server_prop::virtualserver_name), "Unknown");
}

// Runs on the first entry of kSchemaBackends alone, not on the whole list.
INSTANTIATE_TEST_SUITE_P(Sqlite, ServerEditGate, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
