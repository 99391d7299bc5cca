#pragma once
// Brings the permission set of the stored groups forward at start: every
// step the database has not seen grants new permissions to groups of chosen
// kinds (a group's kind is its i_group_auto_update_type value), renames
// permissions whose names changed, or converts the kinds once; then the
// instance property serverinstance_permissions_version is stored as 24.
//
// Threads: the main thread during the database start, before any virtual
// server or permission manager exists, so no in-memory group needs updating.

#include <cstdint>
#include <set>
#include <string>

#include "common/ids/result_code.h"

inline constexpr int32_t kPermissionsVersion = 24;

// 0 when the groups are at version 24 and the version is stored. Every step
// and the version run as one transaction: the first failure rolls all of it
// back and comes back with one line naming the step and the cause in
// failureLine, on which the start stops; the next start tries again.
ResultCode updatePermissions(int32_t version, std::string& failureLine);

// Writes the permission with the value to every group of the kind whose
// server id is in scope; the first failure (of the group query or a write)
// is returned.
ResultCode grantPermissionToGroupKind(const std::string& table, int32_t kind, const std::string& name, int32_t value,
                                      const std::set<uint64_t>& scope);

ResultCode renamePermission(const std::string& oldName, const std::string& newName);
