#pragma once
// One permission setting as a command hands it to the operations that apply
// it: the id (a base permission or its grant, bit 0x8000) and the value with
// its flags.

#include <cstdint>

#include "server/permissions/permission_item.h"

struct PermissionEntry {
  uint32_t id = 0;
  // For i_icon_id the same 32 bits as the unsigned number that was sent.
  int32_t value = 0;
  bool negated = false;
  bool skip = false;

  PermissionFlags flags() const { return {.negated = negated, .skip = skip}; }
};
