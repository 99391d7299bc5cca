// The rights a fresh database gives its instance groups, read the way the
// running server reads them: through the instance's permission manager, for
// the serveradmin login (client database id 1) and for a session that has not
// logged in (the guest query group), on every plug-in.

#include <memory>
#include <set>
#include <string>

#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"
#include "server/permissions/permission_upgrade.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

constexpr uint64_t kGuestQueryGroup = 1;
constexpr uint64_t kServerAdminLogin = 1;
constexpr uint64_t kServerAdminTemplate = 3, kNormalTemplate = 4, kGuestTemplate = 5;
constexpr uint64_t kChannelAdminTemplate = 1, kVoiceTemplate = 3;

// The rights the ServerQuery commands ask of their invoker.
const char* const kCommandGates[] = {
    "b_serverquery_login",
    "b_serverinstance_help_view",
    "b_serverinstance_info_view",
    "b_serverinstance_binding_list",
    "b_serverinstance_virtualserver_list",
    "b_serverinstance_modify_settings",
    "b_serverinstance_textmessage_send",
    "b_serverinstance_stop",
    "b_virtualserver_select",
    "b_virtualserver_info_view",
    "b_virtualserver_create",
    "b_virtualserver_delete",
    "b_virtualserver_start",
    "b_virtualserver_start_any",
    "b_virtualserver_stop",
    "b_virtualserver_stop_any",
    "b_virtualserver_change_template",
    "b_virtualserver_notify_register",
    "b_virtualserver_notify_unregister",
    "b_virtualserver_apikey_add",
    "b_virtualserver_apikey_manage",
    "b_serverquery_login_create",
    "b_serverinstance_modify_querygroup",
    "b_serverinstance_modify_templates",
    "b_virtualserver_token_add",
    "b_ft_transfer_list",
};

// Flags that describe a client or group rather than allow something; the
// administrator need not hold them (b_group_is_permanent only says that a
// group's memberships are stored), and restrictions it must not hold
// (a forced channel password would stop it making channels without one).
const std::set<std::string> kFlags = {"b_client_is_sticky",           "b_client_force_push_to_talk",
                                      "b_client_is_priority_speaker", "b_channel_group_inheritance_end",
                                      "b_group_is_permanent",         "b_channel_create_modify_with_force_password"};

uint32_t id(const std::string& name) {
  const uint32_t found = getPermissionIdByName(name);
  EXPECT_NE(found, kInvalidPermissionId) << name;
  return found;
}

class DefaultPermissions : public OpenSchemaDatabase {
 protected:
  // The instance-level manager the way the ServerQuery layer builds it.
  std::unique_ptr<PermissionManager> instance() {
    ResultCode error = 99;
    auto manager = std::make_unique<PermissionManager>(0, 0, kGuestQueryGroup, 0, 0, error);
    EXPECT_EQ(error, 0u);
    return manager;
  }

  std::string held(const char* table, uint64_t group, const std::string& permission) {
    const auto found = rows(std::string("SELECT perm_value FROM ") + table + " WHERE server_id = 0 AND id1 = " +
                            std::to_string(group) + " AND perm_id = '" + permission + "';");
    return found.empty() ? "" : found[0][0];
  }
};

TEST_P(DefaultPermissions, TheServerAdminLoginPassesEveryGateAndTheGuestOnlyTheLoginOnes) {
  const auto manager = instance();
  const std::set<std::string> guestMay = {"b_serverquery_login", "b_serverinstance_help_view"};
  for (const char* gate : kCommandGates) {
    EXPECT_EQ(manager->resolvePermission(kServerAdminLogin, std::nullopt, id(gate), nullptr, 0), 1) << gate;
    EXPECT_EQ(manager->getServerGroupPermission(kGuestQueryGroup, id(gate)), guestMay.contains(gate) ? 1 : 0) << gate;
  }
  // Every right at all, every power above any needed power a group sets,
  // and the grants to change each of them.
  for (uint32_t p = nextPermissionId(0); p != kInvalidPermissionId; p = nextPermissionId(p)) {
    const std::string name = getPermissionName(p);
    const int32_t value = manager->resolvePermission(kServerAdminLogin, std::nullopt, p, nullptr, 0);
    if (name.starts_with("b_") && !kFlags.contains(name)) {
      EXPECT_EQ(value, 1) << name;
    } else if (name.starts_with("i_needed_modify_power_") ||
               (name.ends_with("_power") && name.find("_needed_") == std::string::npos)) {
      EXPECT_EQ(value, 100) << name;
    }
  }
  EXPECT_EQ(manager->resolvePermission(kServerAdminLogin, std::nullopt,
                                       id("b_channel_create_modify_with_force_password"), nullptr, 0),
            0);
  // Unlimited where a limit would get in the way.
  for (const char* limit : {"i_ft_quota_mb_download_per_client", "i_ft_quota_mb_upload_per_client",
                            "i_client_max_avatar_filesize", "i_max_icon_filesize"})
    EXPECT_EQ(manager->resolvePermission(kServerAdminLogin, std::nullopt, id(limit), nullptr, 0), -1) << limit;
}

TEST_P(DefaultPermissions, TemplatesSplitInstanceServerAndClientRights) {
  struct Case {
    const char* table;
    uint64_t group;
    const char* permission;
    const char* value;
  };
  const Case cases[] = {
      // A virtual server's admin runs its server, not the instance.
      {"perm_server_group", kServerAdminTemplate, "b_virtualserver_modify_name", "1"},
      {"perm_server_group", kServerAdminTemplate, "b_virtualserver_servergroup_create", "1"},
      {"perm_server_group", kServerAdminTemplate, "i_client_kick_from_server_power", "75"},
      {"perm_server_group", kServerAdminTemplate, "i_needed_modify_power_client_talk_power", "75"},
      {"perm_server_group", kServerAdminTemplate, "b_serverinstance_stop", ""},
      {"perm_server_group", kServerAdminTemplate, "b_virtualserver_delete", ""},
      {"perm_server_group", kServerAdminTemplate, "b_virtualserver_modify_port", ""},
      {"perm_server_group", kServerAdminTemplate, "b_permission_modify_power_ignore", ""},
      // Voice clients see, join, write and use files modestly; a normal
      // member may also make temporary channels.
      {"perm_server_group", kGuestTemplate, "b_virtualserver_channel_list", "1"},
      {"perm_server_group", kGuestTemplate, "b_channel_join_permanent", "1"},
      {"perm_server_group", kGuestTemplate, "b_client_channel_textmessage_send", "1"},
      {"perm_server_group", kGuestTemplate, "i_ft_file_download_power", "15"},
      {"perm_server_group", kGuestTemplate, "i_ft_quota_mb_upload_per_client", "32"},
      {"perm_server_group", kGuestTemplate, "b_channel_create_temporary", ""},
      {"perm_server_group", kGuestTemplate, "b_virtualserver_client_dblist", ""},
      {"perm_server_group", kNormalTemplate, "b_channel_create_temporary", "1"},
      {"perm_server_group", kNormalTemplate, "i_client_needed_kick_from_server_power", "25"},
      {"perm_server_group", kNormalTemplate, "b_virtualserver_modify_name", ""},
      // Channel groups: the admin runs its channel, voice may talk.
      {"perm_channel_groups", kChannelAdminTemplate, "b_channel_modify_name", "1"},
      {"perm_channel_groups", kChannelAdminTemplate, "i_ft_directory_create_power", "75"},
      {"perm_channel_groups", kChannelAdminTemplate, "b_channel_modify_make_default", ""},
      {"perm_channel_groups", kVoiceTemplate, "i_client_talk_power", "25"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(held(c.table, c.group, c.permission), c.value) << c.group << " " << c.permission;
}

// The defaults are written at the current permission-set version and carry
// no group kinds: the upgrade the first start runs on them changes nothing.
TEST_P(DefaultPermissions, TheFirstStartUpgradeLeavesTheDefaultsAsTheyAre) {
  const std::string server = "SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;";
  const std::string channel = "SELECT id1, perm_id, perm_value FROM perm_channel_groups ORDER BY id1, perm_id;";
  const auto serverBefore = rows(server);
  const auto channelBefore = rows(channel);
  ASSERT_GT(serverBefore.size(), 500u);
  std::string failure;
  ASSERT_EQ(updatePermissions(0, failure), 0u) << failure;
  EXPECT_EQ(rows(server), serverBefore);
  EXPECT_EQ(rows(channel), channelBefore);
}

INSTANTIATE_TEST_SUITE_P(Plugins, DefaultPermissions, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
