/*
 * Runs the SQL scripts that add, rename, copy and delete groups and permissions, and turns their
 * outcome into result codes. Table names are put into the scripts raw, so a name passed in by the
 * caller is checked against a fixed list before a script uses it. Permissions are stored by name,
 * so functions that take an id translate it first and refuse one without a stored name. Groups
 * from a snapshot need three steps in order: dbInsertGroupsBulk stores them with their old ids,
 * dbInsertGroupsBulkMapping reads back the new ids, and dbInsertGroupMembersBulk uses that
 * mapping.
 */
#include "server/permissions/permission_statements.h"

#include <array>
#include <string_view>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

// A new permission table has to be listed here, or the functions below refuse it with
// ERROR_database_error. Keep the count equal to the list: a larger one would leave empty entries
// that match an empty name.
constexpr std::array<std::string_view, 9> kKnownTables = {
    perm_table::kServerGroups,      perm_table::kChannelGroups,      perm_table::kServerGroupPerms,
    perm_table::kChannelGroupPerms, perm_table::kServerGroupMembers, perm_table::kChannelGroupMembers,
    perm_table::kClientPerms,       perm_table::kChannelPerms,       perm_table::kChannelClientPerms};

bool knownTable(const std::string& table) {
  for (std::string_view known : kKnownTables)
    if (table == known) return true;
  return false;
}

// A statement that must change at least one row.
ResultCode runChanging(DatabaseQuery& query) {
  const ResultCode code = dbwrap::runStatement(query);
  if (code != ERROR_ok) return code;
  // A statement that ran but touched no row is an error here, so deleting something that does not
  // exist does not pass as success.
  return query.affectedRows() == 0 ? ERROR_database_no_modifications : ERROR_ok;
}

// Bulk rows take their values as text, unlike the setInt calls of the single insert.
std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string storedPermissionName(uint32_t permissionId) {
  std::string name = getPermissionName(permissionId);
  // The name must lead back to the same id. This filters out ids for which getPermissionName gives
  // a text that is no real permission name; callers see an empty string for them.
  if (getPermissionIdByName(name) != permissionId) return {};
  return name;
}

ResultCode dbInsertPermission(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                              const std::string& name, int32_t value, PermissionFlags flags) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("perm_insert.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  query.setUInt64("id1", id1);
  query.setUInt64("id2", id2);
  query.setString("perm_id", name);
  query.setInt("perm_value", value);
  query.setInt("perm_negated", flags.negated ? 1 : 0);
  query.setInt("perm_skip", flags.skip ? 1 : 0);
  // Uses runStatement and not runChanging, so an insert that changes no row is not reported as an
  // error.
  return dbwrap::runStatement(query);
}

ResultCode dbInsertPermissionById(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                                  uint32_t permissionId, int32_t value, PermissionFlags flags) {
  // The table is checked later, in dbInsertPermission, so when both the id and the table are wrong
  // the caller gets ERROR_invalid_permission_id.
  const std::string name = storedPermissionName(permissionId);
  if (name.empty()) return ERROR_invalid_permission_id;
  return dbInsertPermission(table, serverId, id1, id2, name, value, flags);
}

ResultCode dbDeletePermissionById(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                                  uint32_t permissionId) {
  if (!knownTable(table)) return ERROR_database_error;
  const std::string name = storedPermissionName(permissionId);
  if (name.empty()) return ERROR_invalid_permission_id;
  DatabaseQuery query;
  query.setSQL("perm_delete_by_permid.sql");
  query.setRawString("table", table);
  query.setUInt64("id1", id1);
  query.setUInt64("id2", id2);
  query.setUInt64("server_id", serverId);
  query.setString("perm_id", name);
  return runChanging(query);
}

// Takes no permission and no id2, so the group's id alone selects the rows within the server. If
// none match, the result is ERROR_database_no_modifications.
ResultCode dbDeletePermissionsByGroupId(const std::string& table, uint64_t serverId, uint64_t groupId) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("perm_delete_by_groupid.sql");
  query.setRawString("table", table);
  query.setUInt64("id1", groupId);
  query.setUInt64("server_id", serverId);
  return runChanging(query);
}

ResultCode dbInsertPermissionsBulk(const std::string& table, uint64_t serverId, const PermissionRowSource& source) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("perm_insert_bulk.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  // In the three bulk inserts this list names just the columns that carry text: perm_id here, name
  // for groups, and nothing for members, whose columns are all numbers.
  const ResultCode code = query.prepareBulkInsert({"perm_id"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  // The source is called until it gives an empty optional, so it must end at some point. An id
  // without a stored name leaves the function before rows.run().
  while (std::optional<PermissionRow> row = source()) {
    const std::string name = storedPermissionName(static_cast<uint32_t>(row->item.permissionId));
    if (name.empty()) return ERROR_invalid_permission_id;
    rows.set("id1", std::to_string(row->id1));
    rows.set("id2", std::to_string(row->id2));
    rows.set("perm_id", name);
    rows.set("perm_value", std::to_string(row->item.value));
    rows.set("perm_negated", flag(row->item.negated));
    rows.set("perm_skip", flag(row->item.skip));
    rows.append();
  }
  return rows.run();
}

ResultCode dbGetGroupIdByName(const std::string& table, uint64_t serverId, const std::string& name, uint64_t& groupId) {
  groupId = 0;
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("group_id_get_by_name.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  query.setString("name", name);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  // Only a single match sets groupId. No match, or more than one, leaves it at 0 with ERROR_ok, so
  // callers have to test the id as well as the code.
  if (result.rowCount() == 1) groupId = result.getUInt64("group_id");
  return ERROR_ok;
}

ResultCode dbInsertGroup(const std::string& table, uint64_t serverId, const std::string& name, GroupType type,
                         uint64_t& groupId) {
  groupId = 0;
  uint64_t existing = 0;
  // Besides looking for the name, this call checks the table, which is why there is no knownTable
  // test here.
  ResultCode code = dbGetGroupIdByName(table, serverId, name, existing);
  if (code != ERROR_ok) return code;
  if (existing != 0) return ERROR_database_duplicate_entry;
  DatabaseQuery query;
  query.setSQL("group_insert.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  query.setString("name", name);
  query.setInt("type", groupTypeNumber(type));
  code = runChanging(query);
  // The new id is read only after a successful insert; in the other cases groupId stays 0.
  if (code == ERROR_ok) groupId = query.insertId();
  return code;
}

ResultCode dbRenameGroup(const std::string& table, uint64_t serverId, uint64_t groupId, const std::string& newName) {
  uint64_t existing = 0;
  ResultCode code = dbGetGroupIdByName(table, serverId, newName, existing);
  if (code != ERROR_ok) return code;
  // A group may keep its own name: if group 12 already holds newName, renaming 12 passes, but
  // renaming 9 gives a duplicate error.
  if (existing != 0 && existing != groupId) return ERROR_database_duplicate_entry;
  DatabaseQuery query;
  query.setSQL("group_rename.sql");
  query.setRawString("table", table);
  query.setUInt64("group_id", groupId);
  query.setString("name", newName);
  return runChanging(query);
}

ResultCode dbDeleteGroup(const std::string& groupTable, const std::string& permTable, const std::string& memberTable,
                         uint64_t groupId) {
  // The three names go into one script, so each has to pass the check before any of them is set.
  if (!knownTable(groupTable) || !knownTable(permTable) || !knownTable(memberTable)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("group_delete.sql");
  query.setRawString("tablegroup", groupTable);
  query.setRawString("tableperms", permTable);
  query.setRawString("tablemembers", memberTable);
  query.setUInt64("group_id", groupId);
  return runChanging(query);
}

ResultCode dbInsertGroupsBulk(const std::string& table, uint64_t serverId, const GroupNames& groups) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("group_insert_bulk_snapshot.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  // The type is set once for the whole batch, so the groups are all stored as Regular.
  query.setInt("type", groupTypeNumber(GroupType::Regular));
  const ResultCode code = query.prepareBulkInsert({"name"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const auto& [snapshotId, name] : groups) {
    // The snapshot's id is stored beside the name, because dbInsertGroupsBulkMapping later uses it
    // to find the new id.
    rows.set("org_group_id", std::to_string(snapshotId));
    rows.set("name", name);
    rows.append();
  }
  return rows.run();
}

// Expects the snapshot ids as keys with 0 as value. With {10: 0, 11: 0} and rows 10 to 52 and 11
// to 53, the mapping ends as {10: 52, 11: 53}.
ResultCode dbInsertGroupsBulkMapping(const std::string& table, uint64_t serverId, GroupIdMapping& mapping) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("group_insert_bulk_snapshot_get_mapping.sql");
  query.setUInt64("server_id", serverId);
  query.setRawString("table", table);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  // Equal counts, together with the refusal of repeated ids below, ensure that no entry is left at
  // 0 when the loop ends.
  if (result.rowCount() != mapping.size()) return ERROR_database_error;
  if (result.eof()) return ERROR_ok;
  const int32_t from = result.columnIndex("org_group_id");
  const int32_t to = result.columnIndex("group_id");
  for (; !result.eof(); result.next()) {
    const uint64_t newId = result.getUInt64At(to);
    const auto entry = mapping.find(result.getUInt64At(from));
    // A value other than 0 means this snapshot id was already mapped by an earlier row. On this
    // error, entries filled before it keep their new ids.
    if (entry == mapping.end() || entry->second != 0 || newId == 0) return ERROR_invalid_group_id;
    entry->second = newId;
  }
  return ERROR_ok;
}

ResultCode dbInsertGroupMembersBulk(const std::string& table, uint64_t serverId, const GroupMembers& members,
                                    const GroupIdMapping& mapping) {
  if (!knownTable(table)) return ERROR_database_error;
  DatabaseQuery query;
  query.setSQL("group_member_insert_bulk.sql");
  query.setRawString("table", table);
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.prepareBulkInsert({});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const auto& [indexId, clients] : members) {
    for (const auto& [clientDbId, snapshotGroup] : clients) {
      // The member's group is still the snapshot's id and is replaced by the new one. The mapping
      // has to be filled beforehand, since an entry still at 0 would be written as group 0.
      const auto group = mapping.find(snapshotGroup);
      if (group == mapping.end()) return ERROR_invalid_group_id;
      rows.set("id1", std::to_string(clientDbId));
      rows.set("id2", std::to_string(indexId));
      rows.set("group_id", std::to_string(group->second));
      rows.append();
    }
  }
  return rows.run();
}

ResultCode copyDefaultPermissions(uint64_t serverId, uint64_t serverDefaultGroup, uint64_t serverAdminGroup,
                                  uint64_t channelDefaultGroup, uint64_t channelAdminGroup, const std::string& tokenKey,
                                  bool duringStart) {
  DatabaseQuery query;
  query.setSQL("perm_copy_default_permissions.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("serverdefault_group", serverDefaultGroup);
  query.setUInt64("serveradmin_group", serverAdminGroup);
  query.setUInt64("channeldefault_group", channelDefaultGroup);
  query.setUInt64("channeladmin_group", channelAdminGroup);
  query.setUInt64("token_created", dbwrap::unixNow());
  query.setString("token_key", tokenKey);
  const ResultCode code = dbwrap::runStatement(query);
  // duringStart changes only the severity of the log entry. The code is returned either way, and
  // the caller has to act on it.
  if (code != ERROR_ok)
    logMessage("unable to copy default permissions, halted!", duringStart ? LOG_CRITICAL : LOG_ERROR, "SQL", 0);
  return code;
}

ResultCode dbDeletePermissionsByServer(uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL("perm_delete_by_serverid.sql");
  query.setUInt64("server_id", serverId);
  // Uses runStatement, so a server without permission rows is no error, unlike in the deletes by
  // id or group.
  return dbwrap::runStatement(query);
}
