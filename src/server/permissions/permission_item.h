#pragma once
// One permission setting of a group, client, channel or channel-client.

#include <cstdint>

struct PermissionItem {
  // -1 stands for a stored name the permission table does not know.
  int32_t permissionId = -1;
  int32_t value = 0;
  bool negated = false;
  bool skip = false;

  bool operator==(const PermissionItem&) const = default;
};
