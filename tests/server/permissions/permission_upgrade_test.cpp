// The permission-set upgrade on a real plug-in: which steps run for a stored
// version, which groups each row reaches, and that the version is stored.

#include "server/permissions/permission_upgrade.h"

#include <fstream>
#include <iterator>

#include "server/database/server_statements.h"
#include "server/permissions/permission_statements.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

class PermissionUpgrade : public OpenSchemaDatabase {
 protected:
  void SetUp() override {
    OpenSchemaDatabase::SetUp();
    if (!ready()) return;
    ASSERT_EQ(dbInsertServer(true, 9987, dbtest::kMachineId, ownServer), 0u);
    ASSERT_EQ(dbInsertServer(true, 9988, "machine-b", foreignServer), 0u);
    log.clear();
  }

  // A server group of the kind; its id.
  uint64_t group(uint64_t serverId, int32_t kind, const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(dbInsertGroup(perm_table::kServerGroups, serverId, name, GroupType::Regular, id), 0u);
    EXPECT_EQ(dbInsertPermission(perm_table::kServerGroupPerms, serverId, id, 0, "i_group_auto_update_type", kind, {}),
              0u);
    return id;
  }

  // The value the group holds for the permission, "" when none.
  std::string held(uint64_t groupId, const std::string& permission) {
    const Rows found = rows("SELECT perm_value FROM perm_server_group WHERE id1 = " + std::to_string(groupId) +
                            " AND perm_id = '" + permission + "';");
    return found.empty() ? "" : found[0][0];
  }

  // The upgrade; its failure line is kept in `failure`.
  ResultCode upgrade(int32_t version) { return updatePermissions(version, failure); }

  std::vector<std::string> stepLines() const { return log.textsStartingWith("updated permissions to version "); }

  std::string storedVersion() {
    const Rows stored = rows(
        "SELECT value FROM instance_properties WHERE string_id = 'machine-a' AND ident = "
        "'serverinstance_permissions_version';");
    return stored.empty() ? "" : stored[0][0];
  }

  uint64_t ownServer = 0;
  uint64_t foreignServer = 0;
  std::string failure;
};

TEST_P(PermissionUpgrade, StepsRunFromTheStoredVersion) {
  struct Case {
    int32_t version;
    std::vector<int> loggedSteps;
  };
  std::vector<int> allLogged;
  for (int n = 1; n <= 19; ++n)
    if (n != 16) allLogged.push_back(n);
  const Case cases[] = {{0, allLogged}, {15, {17, 18, 19}}, {19, {}}, {25, {}}, {-3, allLogged}};
  for (const Case& c : cases) {
    log.clear();
    ASSERT_EQ(upgrade(c.version), 0u) << c.version;
    std::vector<std::string> expected;
    for (int n : c.loggedSteps) expected.push_back("updated permissions to version " + std::to_string(n));
    EXPECT_EQ(stepLines(), expected) << c.version;
    for (const auto& line : log.lines())
      if (line.text.starts_with("updated permissions")) {
        EXPECT_EQ(line.level, LOG_INFO);
        EXPECT_EQ(line.channel, "SQL");
      }
    EXPECT_EQ(storedVersion(), "24") << c.version;
    EXPECT_EQ(MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
                  instance_prop::serverinstance_permissions_version),
              24);
  }
}

TEST_P(PermissionUpgrade, CurrentVersionTouchesNothing) {
  const uint64_t admin = group(0, 50, "Admin");
  log.clear();
  EXPECT_EQ(upgrade(24), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(held(admin, "b_virtualserver_apikey_add"), "");
  EXPECT_EQ(storedVersion(), "0");  // as the schema creation left it
}

TEST_P(PermissionUpgrade, RowsReachOnlyTheirKindsAndScope) {
  const uint64_t instanceAdmin = group(0, 50, "Instance admin");
  const uint64_t serverAdmin = group(ownServer, 50, "Server admin");
  const uint64_t serverModerator = group(ownServer, 45, "Moderator");
  const uint64_t serverGuest = group(ownServer, 15, "Guest");
  const uint64_t foreignAdmin = group(foreignServer, 50, "Foreign admin");
  const uint64_t legacyAdmin = group(ownServer, 1, "Legacy admin");

  ASSERT_EQ(upgrade(15), 0u);

  struct Case {
    uint64_t group;
    const char* permission;
    const char* value;
  };
  const Case cases[] = {
      // step 22: the instance's upper kind only
      {instanceAdmin, "b_serverquery_login_create", "1"},
      {instanceAdmin, "i_needed_modify_power_serverquery_login_list", "100"},
      {serverAdmin, "b_serverquery_login_create", ""},
      // steps 23 and 24: upper rows only for the instance, lower rows everywhere
      {instanceAdmin, "b_channel_create_with_banner", "1"},
      {serverAdmin, "b_channel_create_with_banner", ""},
      {serverAdmin, "i_needed_modify_power_virtualserver_apikey_add", ""},
      {serverModerator, "b_channel_create_with_banner", "1"},
      {serverModerator, "i_needed_modify_power_channel_create_with_banner", "75"},
      {serverModerator, "b_virtualserver_apikey_manage", "1"},
      {serverModerator, "b_serverquery_login_create", ""},
      // steps 17 to 21 reach the upper kind of every server in scope
      {serverAdmin, "b_virtualserver_modify_nickname", "1"},
      {serverAdmin, "i_needed_modify_power_virtualserver_modify_integrations", "100"},
      {serverModerator, "i_needed_modify_power_virtualserver_modify_nickname", "75"},
      {serverGuest, "b_channel_create_modify_with_codec_opusmusic", "1"},
      {serverGuest, "b_virtualserver_modify_nickname", ""},
      // renamed after step 19's grants
      {serverAdmin, "i_channel_create_modify_with_temp_delete_delay", "86400"},
      {serverAdmin, "i_channel_create_modify_temp_delete_delay", ""},
      {serverAdmin, "i_needed_modify_power_virtualserver_modify_channel_temp_delete_delay_default", "100"},
      // another machine's server gets nothing; the old kinds are not asked for
      {foreignAdmin, "b_virtualserver_modify_nickname", ""},
      {foreignAdmin, "b_channel_create_with_banner", ""},
      {legacyAdmin, "b_virtualserver_modify_nickname", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(held(c.group, c.permission), c.value) << c.group << " " << c.permission;
}

TEST_P(PermissionUpgrade, OldGroupsAreConvertedAndRenamed) {
  const uint64_t admin = group(ownServer, 1, "Admin");
  const uint64_t moderator = group(ownServer, 2, "Moderator");
  const uint64_t normal = group(0, 3, "Old normal");
  ASSERT_EQ(upgrade(0), 0u);

  EXPECT_EQ(held(admin, "i_group_auto_update_type"), "50");
  EXPECT_EQ(held(moderator, "i_group_auto_update_type"), "45");
  EXPECT_EQ(held(normal, "i_group_auto_update_type"), "30");
  // Written by step 1 under the old names, found under the new ones.
  EXPECT_EQ(held(admin, "i_client_permission_modify_power"), "100");
  EXPECT_EQ(held(moderator, "i_client_permission_modify_power"), "75");
  EXPECT_EQ(held(admin, "i_needed_modify_power_client_needed_permission_modify_power"), "100");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM perm_server_group WHERE perm_id LIKE '%client_modify_power' "
                 "OR perm_id LIKE '%client_needed_modify_power';"),
            (Rows{{"0"}}));
  // Steps after the conversion reach the converted kinds.
  EXPECT_EQ(held(admin, "i_group_auto_update_max_value"), "100");
  EXPECT_EQ(held(moderator, "i_group_auto_update_max_value"), "45");
  EXPECT_EQ(held(normal, "b_client_request_talker"), "1");
  EXPECT_EQ(held(normal, "i_channel_description_view_power"), "50");
}

TEST_P(PermissionUpgrade, AnInterruptedUpgradeRunsAgain) {
  const uint64_t admin = group(ownServer, 1, "Admin");
  ASSERT_EQ(upgrade(0), 0u);
  const std::string all = "SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;";
  const Rows before = rows(all);
  // As if the process had stopped after step 11: the old kind is still
  // stored, step 1 writes the old names again and step 11 renames them onto
  // rows that already exist.
  ASSERT_EQ(exec("UPDATE perm_server_group SET perm_value = 1 WHERE perm_id = "
                 "'i_group_auto_update_type';"),
            0u);
  ASSERT_EQ(upgrade(0), 0u);
  EXPECT_EQ(rows(all), before);
  EXPECT_EQ(held(admin, "i_client_permission_modify_power"), "100");
}

// A step that fails takes the whole upgrade back with it: no row of an
// earlier step and no new version stay, and the line names the step.
TEST_P(PermissionUpgrade, AFailedStepStoresNothingAndNamesTheStep) {
  const uint64_t admin = group(ownServer, 50, "Admin");
  group(ownServer, 1, "Legacy admin");  // what steps 1 to 11 write to
  const Rows before = rows("SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;");
  struct Case {
    const char* script;
    const char* text;
    int32_t version;
    const char* line;
  };
  const Case cases[] = {
      {"perm_update_get_groups.sql", "SELECT server_id, id1 FROM no_such_table;", 19,
       "permission upgrade step 20 failed at granting b_virtualserver_modify_nickname to the groups of kind 50: "
       "database error; nothing of the upgrade was stored (permissions version stays 19)"},
      {"perm_rename.sql", "UPDATE no_such_table SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;", 10,
       "permission upgrade step 11 failed at renaming i_client_modify_power to i_client_permission_modify_power: "
       "database error; nothing of the upgrade was stored (permissions version stays 10)"},
      // After eleven steps wrote their rows.
      {"update_permissions_12.sql", "UPDATE no_such_table SET perm_value = 1;", 0,
       "permission upgrade step 12 failed at the conversion script update_permissions_12.sql: database error; "
       "nothing of the upgrade was stored (permissions version stays 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::ifstream in(dir.path() / "sql" / c.script, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(original.empty());
    script(c.script, c.text);
    db->scriptCache().clear();
    EXPECT_EQ(upgrade(c.version), ERROR_database_error);
    EXPECT_EQ(failure, c.line);
    EXPECT_EQ(rows("SELECT id1, perm_id, perm_value FROM perm_server_group ORDER BY id1, perm_id;"), before);
    EXPECT_EQ(storedVersion(), "0");
    EXPECT_EQ(MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
                  instance_prop::serverinstance_permissions_version),
              0);
    script(c.script, original);
    db->scriptCache().clear();
  }
  // Put right, the next start runs the whole upgrade.
  ASSERT_EQ(upgrade(19), 0u);
  EXPECT_TRUE(failure.empty());
  EXPECT_EQ(held(admin, "b_virtualserver_modify_nickname"), "1");
  EXPECT_EQ(storedVersion(), "24");
}

INSTANTIATE_TEST_SUITE_P(Plugins, PermissionUpgrade, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
