/*
 * Appends one permission setting to a list answer, by name or by number, with both flags as 0 or
 * 1; ending the record is left to the caller.
 */
#include "server/permissions/permission_list_entry.h"

#include <cstdint>

#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"

void addPermissionListEntry(CommandBuilder& list, const PermissionItem& entry, bool byName) {
  const auto id = static_cast<uint32_t>(entry.permissionId);
  if (byName) {
    list.addKeyValue("permsid", getPermissionName(id), true);
  } else {
    list.addUInt("permid", id);
  }
  list.addInt("permvalue", entry.value);
  list.addUInt("permnegated", entry.negated ? 1 : 0);
  list.addUInt("permskip", entry.skip ? 1 : 0);
}
