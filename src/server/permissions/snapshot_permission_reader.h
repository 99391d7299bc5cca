#pragma once
// The permission sections of a server snapshot text, read one item at a
// time: the groups of a group section with their permissions, then its
// memberships; the entries of a flat section. The one reading of these
// sections: a deploy's checks and the permission managers that store them
// both go through it, so what was checked is what is stored.
//
// Outside input: numbers must be plain decimals in the range of their
// column, or the read fails; names are not resolved beyond the permission
// table. No shared state; one reader belongs to one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/permissions/permission_item.h"

// One permission as a snapshot names it.
struct SnapshotPermission {
  std::string name;  // unescaped, as written
  // The permission's id (permissionId -1: a name this build does not know,
  // which a deploy leaves out).
  PermissionItem item;
};

struct SnapshotGroup {
  uint64_t id = 0;
  std::string name;
  std::vector<SnapshotPermission> permissions;
};

struct SnapshotMember {
  uint64_t indexId = 0;  // the channel of a channel-group member, 0 for server groups
  uint64_t clientId = 0;
  uint64_t groupId = 0;
};

struct SnapshotFlatEntry {
  // Whether an owner was named yet: entries before the first one belong to none.
  bool hasOwner = false;
  uint64_t id1 = 0;
  uint64_t id2 = 0;
  SnapshotPermission permission;
};

// Reads from the records' read position on; the records' line must outlive
// the reader.
class SnapshotPermissionReader {
 public:
  explicit SnapshotPermissionReader(ParameterRecordReader& records) : m_records(records) {}

  // Skips one record (a section marker such as "begin_permissions"): ERROR_invalid_parameter_count when the text ended.
  ResultCode skipMarker();
  // The next group of a group section, or `done` at "end_groups". Errors: ERROR_invalid_parameter_count when the text
  // ends first, ERROR_invalid_group_id for an id that is 0 or no stored number, ERROR_invalid_parameter for a
  // permission value or mark that is none.
  ResultCode nextGroup(SnapshotGroup& group, bool& done);
  // The next membership after "end_groups", or `done` at "end_relations": ERROR_invalid_parameter_count,
  // ERROR_invalid_clientid for an index or client id, ERROR_invalid_group_id for a group id that is no stored number.
  // A record without iid takes the last one given (0 before the first).
  ResultCode nextMember(SnapshotMember& member, bool& done);
  // The next entry of a flat section, or `done` at "end_flat": ERROR_invalid_parameter_count, ERROR_invalid_parameter
  // for an owner id, value or mark that is none. A record without id1 belongs to the owner before it.
  ResultCode nextFlat(SnapshotFlatEntry& entry, bool& done);

 private:
  ParameterRecordReader& m_records;
  uint64_t m_indexId = 0;
  SnapshotFlatEntry m_owner;
};
