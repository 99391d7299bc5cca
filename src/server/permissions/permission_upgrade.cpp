/*
 * Holds the upgrade of stored group permissions as a table of numbered steps and the code that
 * runs it. StepBuilder turns short calls into the rows and renames of a step, buildSteps lists the
 * steps in ascending order, and updatePermissions runs those above the stored version through
 * runStep. Rows reach the database through grantPermissionToGroupKind, renames through
 * renamePermission. The run happens inside one transaction that also covers the new version
 * number, so steps and version are committed together. The first failure travels up as a
 * StepFailure and ends the run.
 */
#include "server/permissions/permission_upgrade.h"

#include <optional>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/database_transaction.h"
#include "server/database/server_statements.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_statements.h"

namespace {

constexpr const char* kChannel = "SQL";
// Kinds of the groups that receive the paired and grant-only rows.
constexpr int32_t kOldUpper = 1, kOldLower = 2;
// Steps from 12 on address the groups by these kinds. Step 12 runs the conversion script before
// its own rows, so a row using 50 or 45 must not be placed in an earlier step.
constexpr int32_t kUpper = 50, kLower = 45;

// Both pointers are kept as they are, without a copy, in a table that lives until the process
// ends, so they must point to string literals or other static text.
struct Rename {
  const char* from;
  const char* to;
};

// One call of grantPermissionToGroupKind: the permission and value to write to the groups of one
// kind in one of the two group tables.
struct GrantRow {
  // Picks perm_channel_groups when true and perm_server_group when false. The same table is used
  // to find the groups and to write the row.
  bool channelGroups;
  int32_t kind;
  std::string name;
  int32_t value;
  // Limits the row to groups stored under server id 0; otherwise the groups of every listed server
  // receive it as well.
  bool instanceOnly;
};

// The work of one version, executed by runStep in a fixed order: conversion script, renamesBefore,
// rows, renamesAfter. The order of the calls on the builder matters only within each of these
// lists.
struct UpgradeStep {
  // Compared with the stored version to decide whether the step still has to run. Numbers may have
  // gaps but must ascend through the table.
  int32_t number;
  bool conversionScript = false;
  std::vector<Rename> renamesBefore;
  std::vector<GrantRow> rows;
  std::vector<Rename> renamesAfter;
};

// Swaps the two-character type prefix for the grant prefix: "b_client_ignore_sticky" becomes
// "i_needed_modify_power_client_ignore_sticky". The name must have at least two characters, as
// substr throws on a shorter one.
std::string grantName(const std::string& permission) { return "i_needed_modify_power_" + permission.substr(2); }

// Collects the rows of one step in table order.
class StepBuilder {
 public:
  // The two kinds stay fixed for the whole step; paired, upperOnly and grantOnly write to them,
  // while serverKind and channelKind name their own kind.
  StepBuilder(int32_t number, int32_t upper, int32_t lower) : m_upper(upper), m_lower(lower) { m_step.number = number; }
  // The permission and its grant: upper kind a and 100, lower kind b and 75.
  StepBuilder& paired(const std::string& name, int32_t upper, int32_t lower, bool upperInstanceOnly = false) {
    // The instance restriction covers just the two upper rows. The two lower rows below always go
    // to all servers, even when upperInstanceOnly is set.
    add(false, m_upper, name, upper, upperInstanceOnly);
    add(false, m_upper, grantName(name), 100, upperInstanceOnly);
    add(false, m_lower, name, lower, false);
    add(false, m_lower, grantName(name), 75, false);
    return *this;
  }
  // For permissions the lower kind must not receive: value 1 and grant 100 go to the upper kind
  // alone, and no row is written for the lower one.
  StepBuilder& upperOnly(const std::string& name, bool instanceOnly = false) {
    add(false, m_upper, name, 1, instanceOnly);
    add(false, m_upper, grantName(name), 100, instanceOnly);
    return *this;
  }
  // Expects the complete grant name, as grantName is not applied here. The permission itself gets
  // no row, so this suits permissions of which just the grant is to be handed out.
  StepBuilder& grantOnly(const std::string& grant, int32_t upper, int32_t lower) {
    add(false, m_upper, grant, upper, false);
    add(false, m_lower, grant, lower, false);
    return *this;
  }
  // Reaches a server group kind outside the upper and lower pair, or adds a further row for it. No
  // grant row comes with it.
  StepBuilder& serverKind(int32_t kind, const std::string& name, int32_t value) {
    add(false, kind, name, value, false);
    return *this;
  }
  // The only builder call that writes to the channel group table; a kind number given here is
  // looked up there and not among the server groups.
  StepBuilder& channelKind(int32_t kind, const std::string& name, int32_t value) {
    add(true, kind, name, value, false);
    return *this;
  }
  // Runs ahead of the step's rows, so those rows can already use the new names.
  StepBuilder& renameBefore(const char* from, const char* to) {
    m_step.renamesBefore.push_back({from, to});
    return *this;
  }
  // Runs once the step's rows are written, so a rename here also covers a row of the same step
  // that was stored under the old name.
  StepBuilder& renameAfter(const char* from, const char* to) {
    m_step.renamesAfter.push_back({from, to});
    return *this;
  }
  StepBuilder& conversionScript() {
    m_step.conversionScript = true;
    return *this;
  }
  // Moves the step out, which leaves the builder spent; it has to be the last call of the chain.
  UpgradeStep build() { return std::move(m_step); }

 private:
  void add(bool channelGroups, int32_t kind, const std::string& name, int32_t value, bool instanceOnly) {
    m_step.rows.push_back({channelGroups, kind, name, value, instanceOnly});
  }
  int32_t m_upper;
  int32_t m_lower;
  UpgradeStep m_step;
};

// Each step uses the permission names that were valid at its own version. A later rename then
// carries the rows along, so names in old steps must stay as they are when a permission is
// renamed. A new step goes at the end with the next number, and kPermissionsVersion has to rise
// with it, or databases already at the present version return before reaching it.
std::vector<UpgradeStep> buildSteps() {
  std::vector<UpgradeStep> steps;
  // The two starters differ only in the kinds they preset: 1 and 2 up to step 11, 50 and 45 from
  // step 12 on.
  auto old = [](int32_t n) { return StepBuilder(n, kOldUpper, kOldLower); };
  auto next = [](int32_t n) { return StepBuilder(n, kUpper, kLower); };

  // Four paired calls and one single row make 4 * 4 + 1 = 17 rows. i_client_modify_power is
  // granted under the name that step 11 later replaces.
  steps.push_back(old(1)
                      .paired("b_virtualserver_modify_reserved_slots", 1, 1)
                      .paired("b_client_use_reserved_slot", 1, 1)
                      .paired("i_client_modify_power", 100, 75)
                      .paired("i_client_needed_modify_power", 100, 75)
                      .serverKind(0, "i_client_needed_modify_power", 100)
                      .build());
  steps.push_back(old(2)
                      .paired("b_channel_modify_codec_latency_factor", 1, 1)
                      .paired("i_channel_create_modify_with_codec_latency_factor_min", 1, 1)
                      .serverKind(3, "i_channel_create_modify_with_codec_latency_factor_min", 1)
                      .serverKind(4, "i_channel_create_modify_with_codec_latency_factor_min", 1)
                      .channelKind(5, "b_channel_modify_codec_latency_factor", 1)
                      .channelKind(5, "i_channel_create_modify_with_codec_latency_factor_min", 1)
                      .build());
  steps.push_back(old(3)
                      .paired("i_channel_description_view_power", 100, 75)
                      .grantOnly("i_needed_modify_power_channel_needed_description_view_power", 100, 75)
                      .serverKind(3, "i_channel_description_view_power", 50)
                      .channelKind(5, "i_channel_description_view_power", 50)
                      .build());
  steps.push_back(old(4).paired("b_virtualserver_client_dbinfo", 1, 1).build());
  steps.push_back(old(5)
                      .paired("b_client_use_channel_commander", 1, 1)
                      .channelKind(5, "b_client_use_channel_commander", 50)
                      .build());
  steps.push_back(old(6).paired("b_virtualserver_modify_weblist", 1, 1).build());
  steps.push_back(old(7)
                      .paired("i_client_kick_from_server_power", 100, 75)
                      .paired("i_client_needed_kick_from_server_power", 100, 75)
                      .paired("i_client_kick_from_channel_power", 100, 75)
                      .paired("i_client_needed_kick_from_channel_power", 100, 75)
                      .serverKind(3, "i_client_needed_kick_from_server_power", 50)
                      .serverKind(3, "i_client_needed_kick_from_channel_power", 50)
                      .serverKind(4, "i_client_needed_kick_from_server_power", 25)
                      .serverKind(4, "i_client_needed_kick_from_channel_power", 25)
                      .channelKind(5, "i_client_kick_from_channel_power", 50)
                      .channelKind(5, "i_client_needed_kick_from_channel_power", 50)
                      .build());
  steps.push_back(old(8)
                      .paired("b_virtualserver_modify_codec_encryption_mode", 1, 1)
                      .paired("b_channel_modify_make_codec_encrypted", 1, 1)
                      .channelKind(5, "b_channel_modify_make_codec_encrypted", 1)
                      .build());
  steps.push_back(old(9)
                      .grantOnly("i_needed_modify_power_group_sort_id", 100, 75)
                      .grantOnly("i_needed_modify_power_group_show_name_in_tree", 100, 75)
                      .build());
  steps.push_back(old(10).paired("b_client_permissionoverview_own", 1, 1).build());
  // A permission and its grant are stored under separate names, so each renamed permission needs
  // two entries. On a database at version 0 these renames also catch the i_client_modify_power
  // rows that step 1 wrote in the same run.
  steps.push_back(
      old(11)
          .renameBefore("i_client_modify_power", "i_client_permission_modify_power")
          .renameBefore("i_needed_modify_power_client_modify_power",
                        "i_needed_modify_power_client_permission_modify_power")
          .renameBefore("i_client_needed_modify_power", "i_client_needed_permission_modify_power")
          .renameBefore("i_needed_modify_power_client_needed_modify_power",
                        "i_needed_modify_power_client_needed_permission_modify_power")
          .renameBefore("i_client_max_clones", "i_client_max_clones_uid")
          .renameBefore("i_needed_modify_power_client_max_clones", "i_needed_modify_power_client_max_clones_uid")
          .paired("i_channel_delete_power", 100, 75)
          .paired("i_channel_permission_modify_power", 100, 75)
          .grantOnly("i_needed_modify_power_channel_needed_delete_power", 100, 75)
          .grantOnly("i_needed_modify_power_channel_needed_permission_modify_power", 100, 75)
          .grantOnly("i_needed_modify_power_client_needed_whisper_power", 100, 75)
          .grantOnly("i_needed_modify_power_client_whisper_power", 100, 75)
          .channelKind(5, "i_channel_delete_power", 50)
          .build());
  // The script has to come first because the rows of this step already look for groups of kinds 50
  // and 45.
  steps.push_back(next(12)
                      .conversionScript()
                      .paired("i_group_auto_update_max_value", 100, 45)
                      .grantOnly("i_needed_modify_power_group_auto_update_type", 100, 75)
                      .build());
  steps.push_back(next(13).upperOnly("b_virtualserver_change_template").build());
  steps.push_back(next(14)
                      .paired("b_virtualserver_modify_temporary_passwords", 1, 1)
                      .paired("b_virtualserver_modify_temporary_passwords_own", 1, 1)
                      .paired("b_client_request_talker", 1, 1)
                      .paired("b_client_avatar_delete_other", 1, 1)
                      .serverKind(30, "b_client_request_talker", 1)
                      .serverKind(15, "b_client_request_talker", 1)
                      .build());
  steps.push_back(next(15)
                      .paired("b_client_ignore_sticky", 1, 1)
                      .grantOnly("i_needed_modify_power_channel_create_modify_with_force_password", 100, 75)
                      .grantOnly("i_needed_modify_power_client_is_sticky", 100, 75)
                      .build());
  // There is no step 16. A database at version 15 or 16 continues here, since the comparison is by
  // number and not by position in the table.
  steps.push_back(next(17)
                      .paired("b_channel_create_modify_with_codec_opusvoice", 1, 1)
                      .paired("b_channel_create_modify_with_codec_opusmusic", 1, 1)
                      .serverKind(30, "b_channel_create_modify_with_codec_opusvoice", 1)
                      .serverKind(30, "b_channel_create_modify_with_codec_opusmusic", 1)
                      .serverKind(15, "b_channel_create_modify_with_codec_opusvoice", 1)
                      .serverKind(15, "b_channel_create_modify_with_codec_opusmusic", 1)
                      .build());
  steps.push_back(next(18)
                      .paired("b_virtualserver_modify_default_temp_channel_delete_delay", 1, 1)
                      .paired("i_channel_create_modify_temp_delete_delay", 86400, 86400)
                      .build());
  // The renamed names are those step 18 grants, together with their grant names. A database coming
  // from version 17 or lower therefore writes them under the old names first and has them renamed
  // here.
  steps.push_back(
      next(19)
          .paired("b_channel_modify_temp_delete_delay", 1, 1)
          .renameAfter("b_virtualserver_modify_default_temp_channel_delete_delay",
                       "b_virtualserver_modify_channel_temp_delete_delay_default")
          .renameAfter("i_needed_modify_power_virtualserver_modify_default_temp_channel_delete_delay",
                       "i_needed_modify_power_virtualserver_modify_channel_temp_delete_delay_default")
          .renameAfter("i_channel_create_modify_temp_delete_delay", "i_channel_create_modify_with_temp_delete_delay")
          .renameAfter("i_needed_modify_power_channel_create_modify_temp_delete_delay",
                       "i_needed_modify_power_channel_create_modify_with_temp_delete_delay")
          .build());
  steps.push_back(next(20).paired("b_virtualserver_modify_nickname", 1, 1).build());
  steps.push_back(next(21).paired("b_virtualserver_modify_integrations", 1, 1).build());
  steps.push_back(next(22)
                      .upperOnly("b_serverquery_login_create", true)
                      .upperOnly("b_serverquery_login_delete", true)
                      .upperOnly("b_serverquery_login_list", true)
                      .build());
  // Kind 50 receives these rows only under server id 0, while kind 45 receives them on all
  // servers.
  steps.push_back(next(23)
                      .paired("b_channel_create_with_banner", 1, 1, true)
                      .paired("b_channel_modify_banner", 1, 1, true)
                      .build());
  steps.push_back(next(24)
                      .paired("b_virtualserver_apikey_add", 1, 1, true)
                      .paired("b_virtualserver_apikey_manage", 1, 1, true)
                      .build());
  return steps;
}

// Built on the first call and shared afterwards, so the references runStep gets stay valid for the
// whole run.
const std::vector<UpgradeStep>& upgradeSteps() {
  static const std::vector<UpgradeStep> steps = buildSteps();
  return steps;
}

ResultCode runConversionScript() {
  DatabaseQuery query;
  query.setSQL("update_permissions_12.sql");
  return dbwrap::runStatement(query);
}

// What a step failed at, for the line that stops the start.
struct StepFailure {
  ResultCode code;
  // Completes the words "failed at" in the line updatePermissions builds, so it has to read as a
  // phrase such as "renaming a to b".
  std::string what;
};

// The first failure of the step ends it.
std::optional<StepFailure> runStep(const UpgradeStep& step, const std::set<uint64_t>& all,
                                   const std::set<uint64_t>& instance) {
  // Goes first because it changes the kinds by which the rows further down find their groups.
  if (step.conversionScript) {
    if (const ResultCode code = runConversionScript(); code.failed())
      return StepFailure{code, "the conversion script update_permissions_12.sql"};
  }
  const auto rename = [](const Rename& r) -> std::optional<StepFailure> {
    if (const ResultCode code = renamePermission(r.from, r.to); code.failed())
      return StepFailure{code, std::string("renaming ") + r.from + " to " + r.to};
    return std::nullopt;
  };
  for (const Rename& r : step.renamesBefore)
    if (auto failure = rename(r)) return failure;
  for (const GrantRow& row : step.rows) {
    // The rows go out one by one in table order, each with its own group query. For a row with
    // instanceOnly the scope shrinks to {0}.
    const ResultCode code =
        grantPermissionToGroupKind(row.channelGroups ? perm_table::kChannelGroupPerms : perm_table::kServerGroupPerms,
                                   row.kind, row.name, row.value, row.instanceOnly ? instance : all);
    if (code.failed())
      return StepFailure{code, "granting " + row.name + " to the groups of kind " + std::to_string(row.kind)};
  }
  for (const Rename& r : step.renamesAfter)
    if (auto failure = rename(r)) return failure;
  return std::nullopt;
}

}  // namespace

// A group's kind is itself a stored permission value, so the query searches the permission table
// for rows holding that value and gets the owning server and group from each. The new permission
// is then written to the same table for each hit within scope.
ResultCode grantPermissionToGroupKind(const std::string& table, int32_t kind, const std::string& name, int32_t value,
                                      const std::set<uint64_t>& scope) {
  DatabaseQuery query;
  query.setSQL("perm_update_get_groups.sql");
  // Goes into the SQL as raw text because a table name cannot be a bound parameter. Pass only the
  // fixed perm_table names, never text from outside.
  query.setRawString("table", table);
  query.setInt("permvalue", kind);
  ResultCode code = query.executeQuery();
  if (code.failed()) return code;
  DatabaseQueryResult& result = query.result();
  // No group of this kind counts as success: a step may name kinds that a given database does not
  // use.
  if (result.eof()) return ERROR_ok;
  const int32_t serverColumn = result.columnIndex("server_id");
  const int32_t groupColumn = result.columnIndex("id1");
  for (; !result.eof(); result.next()) {
    const uint64_t serverId = result.getUInt64At(serverColumn);
    // Groups whose server id is not in the set are passed over without an error. With scope {0}, a
    // group found under server 3 stays unchanged.
    if (!scope.contains(serverId)) continue;
    // id1 carries the group id and id2 stays 0 for group rows; the empty braces leave the flags at
    // their defaults.
    code = dbInsertPermission(table, serverId, result.getUInt64At(groupColumn), 0, name, value, {});
    if (code.failed()) return code;
  }
  return ERROR_ok;
}

// Binds just the two names, neither table nor server, so a rename cannot be narrowed to single
// groups or servers by the caller.
ResultCode renamePermission(const std::string& oldName, const std::string& newName) {
  DatabaseQuery query;
  query.setSQL("perm_rename.sql");
  query.setString("old_perm_name", oldName);
  query.setString("new_perm_name", newName);
  return dbwrap::runStatement(query);
}

ResultCode updatePermissions(int32_t version, std::string& failureLine) {
  failureLine.clear();
  // An up-to-date database leaves here, before the server list is read or a transaction opened.
  if (version == kPermissionsVersion) return ERROR_ok;

  std::set<uint64_t> all;
  ResultCode code = dbListServerIds(all);
  if (code.failed()) {
    logMessage("failed to retrieve virtualservers, halted!", LOG_CRITICAL, kChannel, 0);
    return code;
  }
  // Server id 0 stands for the instance's own template groups. They must be upgraded too, or
  // servers created later would copy groups that lack the new permissions.
  all.insert(0);
  const std::set<uint64_t> instance = {0};

  // Every step and the new version in one transaction: a step that fails
  // leaves the database as it was before the upgrade, version included, so
  // the next start tries again from there.
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  Variables& properties = singleton.instanceProperties();
  DatabaseTransaction transaction;
  std::optional<StepFailure> failure;
  int32_t failedStep = 0;
  // A transaction that did not open is recorded as a failure like that of a step. The loop below
  // then skips all steps, and the shared report at the end returns the cause.
  if ((code = transaction.opened()).failed()) failure = StepFailure{code, "opening its transaction"};
  if (failure) failedStep = version + 1;
  for (const UpgradeStep& step : upgradeSteps()) {
    // With version 17 stored, steps 1 to 17 are skipped and 18 is the first to run.
    if (failure || version >= step.number) continue;
    failure = runStep(step, all, instance);
    if (failure) {
      failedStep = step.number;
      break;
    }
    // Written before the commit, so the line tells that the step ran, not that its result is
    // stored. Steps above 19 log nothing here.
    if (step.number <= 19)
      logMessage("updated permissions to version " + std::to_string(step.number), LOG_INFO, kChannel, 0);
  }
  if (!failure) {
    // The property must change in memory first, because saving the instance properties is what
    // writes the version. The commit follows only when that save succeeded.
    properties.setVariableAsInt(instance_prop::serverinstance_permissions_version, kPermissionsVersion);
    if ((code = singleton.saveInstanceProperties(dbwrap::ownMachineId())).ok()) code = transaction.commit();
    if (code.failed()) {
      // The transaction does not cover the in-memory property, so the old number is put back by
      // hand; otherwise the process would go on with version 24 while the upgrade had failed.
      properties.setVariableAsInt(instance_prop::serverinstance_permissions_version, version);
      logMessage("updatePermissions() unable to insert database version", LOG_ERROR, kChannel, 0);
      failureLine = std::string("permission upgrade could not store its version: ") + code.message() +
                    "; nothing of the upgrade was stored (permissions version stays " + std::to_string(version) + ")";
      return code;
    }
    return ERROR_ok;
  }
  // Also undoes the steps that succeeded earlier in this run. If version 9 is stored and step 12
  // fails, the work of 10 and 11 goes too, and the line says the version stays 9. The in-memory
  // property needs no reset, as it has not been touched yet.
  transaction.rollback();
  failureLine = "permission upgrade step " + std::to_string(failedStep) + " failed at " + failure->what + ": " +
                failure->code.message() + "; nothing of the upgrade was stored (permissions version stays " +
                std::to_string(version) + ")";
  return failure->code;
}
