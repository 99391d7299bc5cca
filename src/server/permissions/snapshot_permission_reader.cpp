/*
 * Turns the records of a snapshot's permission part into groups, memberships and flat permission
 * entries, one per call. The reader only moves forward through m_records, so calls must follow the
 * order of the sections, each repeated until done is set by its end marker. Values that a record
 * leaves out, such as the membership index or the flat owner, are carried over in members from the
 * record before. Running out of records before an end marker gives ERROR_invalid_parameter_count.
 */
#include "server/permissions/snapshot_permission_reader.h"

#include <limits>
#include <optional>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/records/snapshot_value_checks.h"

namespace {

// The permission fields of a record: permid (a name), permvalue (a 32-bit
// signed decimal, 0 when absent), permskip and permnegated (0 or 1, 0 when
// absent).
ResultCode readPermission(ParameterParser& record, SnapshotPermission& permission) {
  // Has to come first: the result of parsing permvalue is dereferenced below without a check of
  // its own.
  if (const uint32_t code = checkPermissionFields(record); code != ERROR_ok) return code;
  permission.name = recordText(record, "permid");
  const uint32_t id = getPermissionIdByName(permission.name);
  PermissionItem& item = permission.item;
  item = {};
  // A name the permission table does not know is no error; the id keeps its default and the name
  // is still handed on.
  if (id != kInvalidPermissionId) item.permissionId = static_cast<int32_t>(id);
  if (const auto value = recordRawValue(record, "permvalue")) {
    item.value = static_cast<int32_t>(
        *parseStoredSigned(*value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  item.skip = recordRawValue(record, "permskip") == "1";
  item.negated = recordRawValue(record, "permnegated") == "1";
  return ERROR_ok;
}

}  // namespace

// Consumes one record without looking at its content.
ResultCode SnapshotPermissionReader::skipMarker() {
  return m_records.next() == nullptr ? ERROR_invalid_parameter_count : ERROR_ok;
}

// Reads as many records as the group has: two permissions take three, the last one being the end
// marker. On an error the group may be partly filled.
ResultCode SnapshotPermissionReader::nextGroup(SnapshotGroup& group, bool& done) {
  done = false;
  ParameterParser* record = m_records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  if (record->hasParameter("end_groups")) {
    done = true;
    m_indexId = 0;  // the memberships that follow name their first index
    return ERROR_ok;
  }
  if (const uint32_t code = readRecordNumber(*record, "id", ERROR_invalid_group_id, group.id); code != ERROR_ok)
    return code;
  if (group.id == 0) return ERROR_invalid_group_id;
  group.name = recordText(*record, "name");
  // The caller may pass the same object again, so the previous group's permissions must go.
  group.permissions.clear();
  // The group's first record holds its first permission; its last one is
  // "end_group" alone (or with the id and name of a group without any).
  while (!record->hasParameter("end_group")) {
    SnapshotPermission permission;
    if (const uint32_t code = readPermission(*record, permission); code != ERROR_ok) return code;
    group.permissions.push_back(std::move(permission));
    if ((record = m_records.next()) == nullptr) return ERROR_invalid_parameter_count;
  }
  return ERROR_ok;
}

ResultCode SnapshotPermissionReader::nextMember(SnapshotMember& member, bool& done) {
  done = false;
  ParameterParser* record = m_records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  if (record->hasParameter("end_relations")) {
    done = true;
    return ERROR_ok;
  }
  // A record without iid keeps the last index: after iid 5 with client 2, a record with just
  // client 3 also belongs to 5.
  uint32_t code = record->hasParameter("iid") ? readRecordNumber(*record, "iid", ERROR_invalid_clientid, m_indexId)
                                              : ResultCode(ERROR_ok);
  if (code == ERROR_ok) code = readRecordNumber(*record, "cldbid", ERROR_invalid_clientid, member.clientId);
  if (code == ERROR_ok) code = readRecordNumber(*record, "gid", ERROR_invalid_group_id, member.groupId);
  member.indexId = m_indexId;
  return code;
}

ResultCode SnapshotPermissionReader::nextFlat(SnapshotFlatEntry& entry, bool& done) {
  done = false;
  ParameterParser* record = m_records.next();
  if (record == nullptr) return ERROR_invalid_parameter_count;
  if (record->hasParameter("end_flat")) {
    done = true;
    m_owner = {};  // the next section names its own owners
    return ERROR_ok;
  }
  // id1 announces a new owner and id2 is then read with it; records without id1 belong to the
  // owner named last. Until one is named, hasOwner stays false.
  if (record->hasParameter("id1")) {
    uint32_t code = readRecordNumber(*record, "id1", ERROR_invalid_parameter, m_owner.id1);
    if (code == ERROR_ok) code = readRecordNumber(*record, "id2", ERROR_invalid_parameter, m_owner.id2);
    if (code != ERROR_ok) return code;
    m_owner.hasOwner = true;
  }
  entry.hasOwner = m_owner.hasOwner;
  entry.id1 = m_owner.id1;
  entry.id2 = m_owner.id2;
  return readPermission(*record, entry.permission);
}
