#pragma once
// Reads the permission list of the permission commands: one entry per record,
// the permission named by `permsid` (its name; wins over `permid`) or `permid`
// (its number, grants with bit 0x8000 set), and the per-record fields the
// command carries. The whole list is read before anything is applied, so a
// bad record changes nothing. Runs on the calling handler's thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/ids/result_code.h"
#include "server/permissions/permission_entry.h"

class ParameterParser;

// Which per-record fields a command carries besides the permission; a
// carried field is required in every record.
struct PermissionRecordFields {
  bool value = false;    // permvalue: signed 32-bit
  bool negated = false;  // permnegated: unsigned 16-bit, non-zero is true
  bool skip = false;     // permskip: unsigned 16-bit, non-zero is true
};

inline constexpr PermissionRecordFields kServerGroupPermissionFields{true, true, true};
inline constexpr PermissionRecordFields kClientPermissionFields{true, false, true};
inline constexpr PermissionRecordFields kValuePermissionFields{true, false, false};
inline constexpr PermissionRecordFields kPermissionIdsOnly{false, false, false};

struct PermissionRecords {
  // `continueonerror` or `-continueonerror` in the first record.
  bool continueOnError = false;
  std::vector<PermissionEntry> entries;
};

// Reads the owner's parameters from the first record, before any entry; a
// non-zero result ends the read with it.
using PermissionOwnerReader = std::function<ResultCode(ParameterParser& firstRecord)>;

// ERROR_invalid_parameter for a line without records; the owner reader's error; then per record in order
// ERROR_parameter_not_found / ERROR_convert_error for a missing or malformed field and ERROR_invalid_permission_id for
// a permission id that is 0, above 248 without its grant bit, or an unknown name. The first failure is returned and
// `out` is then incomplete.
ResultCode readPermissionRecords(const ParameterParser& command, PermissionRecordFields fields,
                                 const PermissionOwnerReader& readOwner, PermissionRecords& out);

// The permission of one record: `permsid` when present, else `permid`.
ResultCode readPermissionId(ParameterParser& record, uint32_t& id);

// A base permission 1..248 or its grant (the same with bit 0x8000).
bool isAssignablePermissionId(uint32_t id);
