#pragma once
// Permission identifiers: 248 base permissions (ids 1..248) and, for each, the
// grant that says how much power it takes to change it (id n | 0x8000, name
// "i_needed_modify_power_" + base name without its "b_"/"i_" prefix). The names
// are what the protocol and the database speak, so they never change.
//
// Every function may be called from any thread: the tables are constant and
// the lazily built index and list are filled exactly once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"

// Returned by the lookups when there is no such permission (all 32 bits set).
inline constexpr uint32_t kInvalidPermissionId = 0xFFFFFFFFu;

// The base permissions by name, valued by their ids, so a misspelt name fails
// the build instead of checking nothing at run time. A grant is grantOf(base).
// Names that come from outside (commands, stored rows, snapshots) stay strings.
enum class PermissionId : uint32_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): each id is a number literal of the list
#define KL3_PERMISSION(id, kind, rest, description) kind##_##rest = id,
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
};

// The numeric id the tables, rows and packets carry.
constexpr uint32_t idOf(PermissionId permission) { return static_cast<uint32_t>(permission); }

// The id as the permission store's rows and lookups take it (a signed column).
constexpr int32_t storedIdOf(PermissionId permission) { return static_cast<int32_t>(idOf(permission)); }

// The grant of a base permission: the power it takes to change it.
constexpr PermissionId grantOf(PermissionId base) { return static_cast<PermissionId>(idOf(base) | 0x8000u); }

// Name of a base or grant permission; "unknown error code" for any other id.
std::string getPermissionName(uint32_t id);

// Description of a base permission, "" for a grant, "unknown permissionID"
// for any other id.
std::string getPermissionDescription(uint32_t id);

// Id of the permission whose name matches exactly (case-sensitive, no
// trimming); kInvalidPermissionId when none does.
uint32_t getPermissionIdByName(std::string_view name);

// ERROR_insufficient_client_permissions naming the permission called `name`,
// for a name that came from outside; the code refuses through refusal().
ResultCode refusalOf(std::string_view name);

// ERROR_insufficient_client_permissions naming `permission`.
constexpr ResultCode refusal(PermissionId permission) { return ResultCode::refusal(idOf(permission)); }

// The id after `id` in the order 1..248, 0x8001..0x80f8; starting from 0 it
// visits every valid id once, then returns kInvalidPermissionId.
uint32_t nextPermissionId(uint32_t id);

// A permission whose effective value every connected client is told about,
// with the value a client assumes until it was sent one.
struct NeededPermission {
  uint32_t id;
  int32_t defaultValue;
};

// The 128 needed permissions, in the order the notification lists them.
const std::vector<NeededPermission>& getNeededPermissionsList();
