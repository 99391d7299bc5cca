#pragma once
// One entry of a permission list answer, the same in the group, channel,
// client and channel-client lists: the permission by name (permsid) or by
// number (permid; a grant prints as its id plus 32768), then permvalue,
// permnegated and permskip.

#include "server/permissions/permission_item.h"

class CommandBuilder;

void addPermissionListEntry(CommandBuilder& list, const PermissionItem& entry, bool byName);
