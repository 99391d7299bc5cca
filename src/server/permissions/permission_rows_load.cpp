// Reading the permission rows of a server from the database, and the
// ServerQuery login lookup.

#include <string>
#include <utility>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/query_command_statements.h"
#include "server/permissions/permission_manager.h"

namespace {

// Room reserved before a load, so a typical server fills its lists without
// growing them.
constexpr size_t kReservedRows = 1024;

// The rows name a permission by text, so its id is looked up here. A name without a known id gives
// -1, and the item is kept, not dropped.
PermissionItem readItem(const DatabaseQueryResult& row, int32_t name, int32_t value, int32_t negated, int32_t skip) {
  const uint32_t id = getPermissionIdByName(row.getString(name));
  return PermissionItem{id == kInvalidPermissionId ? -1 : static_cast<int32_t>(id), row.getIntAt(value),
                        row.getIntAt(negated) != 0, row.getIntAt(skip) != 0};
}

}  // namespace

// Appends to the lists in data without clearing them. One query returns groups, permissions and
// members mixed, and two columns of a row decide which list it joins, so the script has to deliver
// the columns named below.
ResultCode PermissionManager::loadGroupRows(uint64_t serverId, GroupLoadData& data, const std::string& script) {
  // reserve takes a total capacity, so the present size is added: a list that already has 300 rows
  // gets room for 1324.
  data.serverGroupPerms.reserve(data.serverGroupPerms.size() + kReservedRows);
  data.channelGroupPerms.reserve(data.channelGroupPerms.size() + kReservedRows);
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& row = query.result();
  // A result without rows is valid and leaves the lists as they were.
  if (row.eof()) return ERROR_ok;
  // The column positions are looked up once, so the loop reads by number and does not search for
  // names in each row.
  const int32_t kind = row.columnIndex("server_or_channel");
  const int32_t tableType = row.columnIndex("table_type");
  const int32_t groupId = row.columnIndex("group_id");
  const int32_t groupName = row.columnIndex("group_name");
  const int32_t groupType = row.columnIndex("group_type");
  const int32_t permName = row.columnIndex("perm_id");
  const int32_t permValue = row.columnIndex("perm_value");
  const int32_t permNegated = row.columnIndex("perm_negated");
  const int32_t permSkip = row.columnIndex("perm_skip");
  const int32_t clientId = row.columnIndex("clientDBID");
  const int32_t channelId = row.columnIndex("channelID");
  for (; !row.eof(); row.next()) {
    // 0 stands for server groups and any other number for channel groups. Together with table_type
    // this picks one of six lists: server_or_channel 1 with table_type 2, for example, goes to
    // channelGroupMembers.
    const bool serverGroups = row.getIntAt(kind) == 0;
    const uint64_t gid = row.getUInt64At(groupId);
    switch (const int32_t type = row.getIntAt(tableType)) {
      case 0:
        (serverGroups ? data.serverGroups : data.channelGroups)
            .push_back({gid, groupTypeOf(row.getIntAt(groupType)), std::string(row.getString(groupName))});
        break;
      case 1:
        (serverGroups ? data.serverGroupPerms : data.channelGroupPerms)
            .push_back({gid, readItem(row, permName, permValue, permNegated, permSkip)});
        break;
      case 2:
        (serverGroups ? data.serverGroupMembers : data.channelGroupMembers)
            .push_back({gid, row.getUInt64At(clientId), row.getUInt64At(channelId)});
        break;
      // Such a row is logged and left out; the load goes on and still ends with ERROR_ok.
      default:
        // Only a broken load script gives another kind of row.
        logMessage("Unknown table type in query " + std::to_string(type), LOG_CRITICAL, "PermissionMgr", serverId);
    }
  }
  return ERROR_ok;
}

// This loader and the two below differ only in the script, so the three scripts must return the
// same column names for loadGroupRows.
ResultCode PermissionManager::loadAllGroupRows(uint64_t serverId, GroupLoadData& data) {
  return loadGroupRows(serverId, data, "permission_load_server_and_channel_group_total.sql");
}

ResultCode PermissionManager::loadServerGroupRows(uint64_t serverId, GroupLoadData& data) {
  return loadGroupRows(serverId, data, "permission_load_server_group_total.sql");
}

ResultCode PermissionManager::loadChannelGroupRows(uint64_t serverId, GroupLoadData& data) {
  return loadGroupRows(serverId, data, "permission_load_channel_group_total.sql");
}

// Unlike loadGroupRows, this does not sort the rows by table_type. The number is stored in the row
// for the caller to act on, and an unexpected one is not reported here.
ResultCode loadFlatPermissionRows(uint64_t serverId, std::vector<FlatPermissionRow>& rows) {
  rows.reserve(rows.size() + kReservedRows);
  DatabaseQuery query;
  query.setSQL("permission_load_other.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_ok;
  const int32_t tableType = row.columnIndex("table_type");
  const int32_t id1 = row.columnIndex("id1");
  const int32_t id2 = row.columnIndex("id2");
  const int32_t permName = row.columnIndex("perm_id");
  const int32_t permValue = row.columnIndex("perm_value");
  const int32_t permNegated = row.columnIndex("perm_negated");
  const int32_t permSkip = row.columnIndex("perm_skip");
  for (; !row.eof(); row.next())
    rows.push_back({row.getIntAt(tableType), row.getUInt64At(id1), row.getUInt64At(id2),
                    readItem(row, permName, permValue, permNegated, permSkip)});
  return ERROR_ok;
}

// The output arguments are written only after the lookup has succeeded, so on an error they keep
// what the caller put in.
ResultCode getClientByLogin(const std::string& loginName, const std::string& storedPassword, uint64_t& cldbid,
                            std::string& uniqueId, std::string& nickname, uint64_t& serverId) {
  StoredQueryLogin login;
  const ResultCode code = dbGetClientByLogin(loginName, storedPassword, login);
  if (code != ERROR_ok) return code;
  cldbid = login.clientDatabaseId;
  uniqueId = std::move(login.uniqueId);
  nickname = std::move(login.nickname);
  serverId = login.serverId;
  return ERROR_ok;
}
