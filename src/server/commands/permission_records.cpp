/*
 * Turns the records of a permission command into checked entries. readPermissionRecords walks the
 * records, and for each one the id is resolved first, then the value and switches that the caller
 * asked for. Every read starts at cursor 0 and clears the record's error afterwards, so one failed
 * read cannot colour the next.
 */
#include "server/commands/permission_records.h"

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"

namespace {

constexpr uint32_t kGrantBit = 0x8000;
constexpr uint32_t kHighestPermissionId = 248;
// Icon ids are CRC32 values: the whole unsigned range must fit.
constexpr uint32_t kIconIdPermission = 145;

ResultCode readValue(ParameterParser& record, uint32_t permissionId, int32_t& value) {
  uint32_t cursor = 0;
  value = record.getInt32("permvalue", cursor);
  ResultCode error = record.getError();
  record.clearError();
  // The signed read rejects anything above 2147483647, so the icon permission gets a second,
  // unsigned try with the cursor set back. 3000000000 is then stored as -1294967296, the same 32
  // bits.
  if (error == ERROR_convert_error && permissionId == kIconIdPermission) {
    cursor = 0;
    value = static_cast<int32_t>(record.getUInt32("permvalue", cursor));
    error = record.getError();
    record.clearError();
  }
  return error;
}

ResultCode readSwitch(ParameterParser& record, const char* name, bool& on) {
  uint32_t cursor = 0;
  on = record.getUInt16(name, cursor) != 0;
  const ResultCode error = record.getError();
  record.clearError();
  return error;
}

// The id must come first because readValue depends on it. After an error the remaining fields keep
// their defaults.
ResultCode readEntry(ParameterParser& record, PermissionRecordFields fields, PermissionEntry& entry) {
  ResultCode error = readPermissionId(record, entry.id);
  if (error == ERROR_ok && fields.value) error = readValue(record, entry.id, entry.value);
  if (error == ERROR_ok && fields.negated) error = readSwitch(record, "permnegated", entry.negated);
  if (error == ERROR_ok && fields.skip) error = readSwitch(record, "permskip", entry.skip);
  return error;
}

}  // namespace

bool isAssignablePermissionId(uint32_t id) {
  // Only the grant bit is removed: 0x8001 passes as 1, while 0x8000 (base 0), 249 and 0x10001 are
  // refused.
  const uint32_t base = id & ~kGrantBit;
  return base >= 1 && base <= kHighestPermissionId;
}

ResultCode readPermissionId(ParameterParser& record, uint32_t& id) {
  uint32_t cursor = 0;
  if (record.hasParameter("permsid")) {
    id = getPermissionIdByName(record.getString("permsid", cursor));
  } else {
    id = record.getUInt32("permid", cursor);
  }
  const ResultCode error = record.getError();
  record.clearError();
  if (error != ERROR_ok) return error;
  return isAssignablePermissionId(id) ? ERROR_ok : ERROR_invalid_permission_id;
}

ResultCode readPermissionRecords(const ParameterParser& command, PermissionRecordFields fields,
                                 const PermissionOwnerReader& readOwner, PermissionRecords& out) {
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter;
  out.continueOnError = first->hasParameter("continueonerror") || first->hasParameter("-continueonerror");
  if (readOwner) {
    const ResultCode error = readOwner(*first);
    if (error != ERROR_ok) return error;
  }
  // Starts with the record already fetched, which can carry the owner and the first permission
  // together. On error `out` keeps the earlier entries, so the caller must discard it.
  for (ParameterParser* record = first; record != nullptr; record = records.next()) {
    PermissionEntry entry;
    const ResultCode error = readEntry(*record, fields, entry);
    if (error != ERROR_ok) return error;
    out.entries.push_back(entry);
  }
  return ERROR_ok;
}
