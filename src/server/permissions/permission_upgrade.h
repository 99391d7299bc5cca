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

inline constexpr int32_t kPermissionsVersion = 24;

// 0 when the groups are at version 24 and the version is stored. A failed
// write ends the process (CRITICAL line): a half-upgraded set must not serve.
uint32_t updatePermissions(int32_t version);

// Writes the permission with the value to every group of the kind whose
// server id is in scope. A failed group query returns its code quietly.
uint32_t grantPermissionToGroupKind(const std::string& table, int32_t kind,
                                    const std::string& name, int32_t value,
                                    const std::set<uint64_t>& scope);

void renamePermission(const std::string& oldName, const std::string& newName);
