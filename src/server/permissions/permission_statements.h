#pragma once
// The statements of the group stores, the flat permission tables, snapshot
// deploys and the permission upgrade: one function per SQL script. Each binds
// its parameters by name, runs the script and turns the outcome into an error
// code (0 = success). Permissions are stored by name, never by number.
//
// The table parameters take only the fixed table names below; any other name
// gives ERROR_database_error without reaching the database.
//
// Threads: no state, no lock; each statement borrows one pooled connection.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/ids/result_code.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_item.h"

namespace perm_table {
inline constexpr const char* kServerGroups = "groups_server";
inline constexpr const char* kChannelGroups = "groups_channel";
inline constexpr const char* kServerGroupPerms = "perm_server_group";
inline constexpr const char* kChannelGroupPerms = "perm_channel_groups";
inline constexpr const char* kServerGroupMembers = "group_server_to_client";
inline constexpr const char* kChannelGroupMembers = "group_channel_to_client";
inline constexpr const char* kClientPerms = "perm_client";
inline constexpr const char* kChannelPerms = "perm_channel";
inline constexpr const char* kChannelClientPerms = "perm_channel_clients";
}  // namespace perm_table

// The name a permission id is stored under: a base permission's name, or for
// ids with bit 0x8000 the grant name beginning "i_needed_modify_power_".
// Empty for an id the permission table does not know.
std::string storedPermissionName(uint32_t permissionId);

ResultCode dbInsertPermission(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                              const std::string& name, int32_t value, PermissionFlags flags);
ResultCode dbInsertPermissionById(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                                  uint32_t permissionId, int32_t value, PermissionFlags flags);
// ERROR_database_no_modifications when the row did not exist.
ResultCode dbDeletePermissionById(const std::string& table, uint64_t serverId, uint64_t id1, uint64_t id2,
                                  uint32_t permissionId);
// ERROR_database_no_modifications when the group held no permission.
ResultCode dbDeletePermissionsByGroupId(const std::string& table, uint64_t serverId, uint64_t groupId);

struct PermissionRow {
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  PermissionItem item;
};
// Yields the next row, or nothing when the source is used up.
using PermissionRowSource = std::function<std::optional<PermissionRow>()>;
// 0 without running anything when the source yields no row.
ResultCode dbInsertPermissionsBulk(const std::string& table, uint64_t serverId, const PermissionRowSource& source);

// ERROR_database_duplicate_entry when a group of that server already has the name, ERROR_database_no_modifications when
// nothing was inserted; otherwise groupId is the new id.
ResultCode dbInsertGroup(const std::string& table, uint64_t serverId, const std::string& name, GroupType type,
                         uint64_t& groupId);
// ERROR_database_duplicate_entry when another group of that server has the name; its own name is fine.
ResultCode dbRenameGroup(const std::string& table, uint64_t serverId, uint64_t groupId, const std::string& newName);
// groupId is 0 unless exactly one group has the name.
ResultCode dbGetGroupIdByName(const std::string& table, uint64_t serverId, const std::string& name, uint64_t& groupId);
// The group with its permissions and members; ERROR_database_no_modifications when there was no group.
ResultCode dbDeleteGroup(const std::string& groupTable, const std::string& permTable, const std::string& memberTable,
                         uint64_t groupId);

// Snapshot group id -> name (or -> new group id).
using GroupNames = std::map<uint64_t, std::string>;
using GroupIdMapping = std::map<uint64_t, uint64_t>;
// Channel id (0 for server groups) -> client database id -> snapshot group id;
// a client may hold several server groups.
using GroupMembers = std::map<uint64_t, std::multimap<uint64_t, uint64_t>>;

// Regular groups under their snapshot ids; 0 when there is none.
ResultCode dbInsertGroupsBulk(const std::string& table, uint64_t serverId, const GroupNames& groups);
// Fills the new ids of the groups inserted above. Every key of mapping must
// be returned once with a non-zero id: ERROR_database_error when the row count differs, ERROR_invalid_group_id
// for a row that names no open entry.
ResultCode dbInsertGroupsBulkMapping(const std::string& table, uint64_t serverId, GroupIdMapping& mapping);
// Every member's snapshot group must be a key of mapping. 0 when no member.
ResultCode dbInsertGroupMembersBulk(const std::string& table, uint64_t serverId, const GroupMembers& members,
                                    const GroupIdMapping& mapping);

// Copies the instance's template groups with their permissions into a new
// virtual server and stores the privilege key of its administrator group.
// duringStart: a failure then ends the process (the first server of a fresh
// instance cannot come up without its groups); otherwise it is logged at
// ERROR and its code returned.
ResultCode copyDefaultPermissions(uint64_t serverId, uint64_t serverDefaultGroup, uint64_t serverAdminGroup,
                                  uint64_t channelDefaultGroup, uint64_t channelAdminGroup, const std::string& tokenKey,
                                  bool duringStart);

// The server's own groups, memberships and permission rows (a permission
// reset, before the templates are copied again).
ResultCode dbDeletePermissionsByServer(uint64_t serverId);
