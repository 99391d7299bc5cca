#pragma once
// One permission setting of a group, client, channel or channel-client.

#include <cstdint>

// The two marks a setting carries beside its value.
struct PermissionFlags {
  bool negated = false;
  bool skip = false;
};

struct PermissionItem {
  // -1 stands for a stored name the permission table does not know.
  int32_t permissionId = -1;
  int32_t value = 0;
  bool negated = false;
  bool skip = false;

  PermissionFlags flags() const { return {.negated = negated, .skip = skip}; }
  bool operator==(const PermissionItem&) const = default;
};
