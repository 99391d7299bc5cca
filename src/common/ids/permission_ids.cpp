#include "common/ids/permission_ids.h"

#include <iterator>
#include <map>

#include "common/ids/error_codes.h"

namespace {

constexpr uint32_t kPermissionCount = 248;
constexpr uint32_t kGrantBit = 0x8000;

// Base permissions, indexed by id - 1.
constexpr const char* kBaseNames[kPermissionCount] = {
#define KL3_PERMISSION(id, kind, rest, description) #kind "_" #rest,
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
};

// Grant permissions, indexed by (id & ~0x8000) - 1. Stored whole so a name
// lookup never builds strings.
constexpr const char* kGrantNames[kPermissionCount] = {
#define KL3_PERMISSION(id, kind, rest, description) "i_needed_modify_power_" #rest,
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
};

// Descriptions of the base permissions, indexed by id - 1. The wording goes
// out to clients unchanged, irregularities included.
constexpr const char* kBaseDescriptions[kPermissionCount] = {
#define KL3_PERMISSION(id, kind, rest, description) description,
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
};

// The list is in id order without gaps, so a table index is the id - 1.
constexpr bool listIsInIdOrder() {
  constexpr uint32_t kIds[] = {
#define KL3_PERMISSION(id, kind, rest, description) id,
#include "common/ids/permission_list.inc"
#undef KL3_PERMISSION
  };
  if (std::size(kIds) != kPermissionCount) return false;
  for (uint32_t i = 0; i < kPermissionCount; ++i) {
    if (kIds[i] != i + 1) return false;
  }
  return true;
}
static_assert(listIsInIdOrder(), "permission_list.inc must list ids 1..248 in order");

// Table slot of an id, or kPermissionCount when the id is not valid. The
// subtraction wraps on purpose: 0 and 0x8000 land far outside the tables.
struct Slot {
  uint32_t index;
  bool grant;
};

Slot slotOf(uint32_t id) {
  const uint32_t shifted = id - 1;
  return {shifted & ~kGrantBit, (shifted & kGrantBit) != 0};
}

const std::map<std::string_view, uint32_t>& nameIndex() {
  static const std::map<std::string_view, uint32_t> index = [] {
    std::map<std::string_view, uint32_t> m;
    for (uint32_t i = 0; i < kPermissionCount; ++i) {
      m.emplace(kBaseNames[i], i + 1);
      m.emplace(kGrantNames[i], (i + 1) | kGrantBit);
    }
    return m;
  }();
  return index;
}

}  // namespace

std::string getPermissionName(uint32_t id) {
  const Slot slot = slotOf(id);
  // Unknown ids share the error table's fallback text.
  if (slot.index >= kPermissionCount) return getErrorMessageText(ERROR_unknown_error_code);
  return slot.grant ? kGrantNames[slot.index] : kBaseNames[slot.index];
}

std::string getPermissionDescription(uint32_t id) {
  const Slot slot = slotOf(id);
  if (slot.index >= kPermissionCount) return "unknown permissionID";
  return slot.grant ? std::string() : std::string(kBaseDescriptions[slot.index]);
}

uint32_t getPermissionIdByName(std::string_view name) {
  const auto& index = nameIndex();
  const auto it = index.find(name);
  return it == index.end() ? kInvalidPermissionId : it->second;
}

ResultCode refusalOf(std::string_view name) { return ResultCode::refusal(getPermissionIdByName(name)); }

uint32_t nextPermissionId(uint32_t id) {
  if ((id & ~kGrantBit) < kPermissionCount) return id + 1;
  if (id & kGrantBit) return kInvalidPermissionId;
  return kGrantBit | 1;
}

const std::vector<NeededPermission>& getNeededPermissionsList() {
  static const std::vector<NeededPermission> list = [] {
    static constexpr uint32_t kIds[] = {
        182, 137, 233, 178, 179, 170, 164, 154, 159, 157, 161, 158, 192, 211, 208, 44,  232, 26,  228, 218, 219, 166,
        168, 243, 65,  63,  57,  58,  59,  66,  60,  70,  52,  53,  54,  56,  61,  62,  64,  67,  69,  68,  72,  71,
        80,  81,  112, 115, 113, 114, 117, 118, 109, 110, 111, 108, 116, 120, 121, 122, 123, 88,  89,  91,  92,  93,
        94,  95,  100, 101, 102, 103, 96,  97,  98,  195, 90,  22,  23,  160, 128, 129, 130, 131, 225, 104, 38,  39,
        40,  41,  42,  43,  212, 153, 155, 156, 215, 147, 146, 74,  229, 220, 31,  55,  99,  119, 126, 76,  186, 162,
        163, 193, 248, 247, 75,  173, 172, 214, 213, 77,  78,  187, 188, 105, 138, 79,  106, 127,
    };
    // i_channel_create_modify_with_temp_delete_delay: a client assumes "no
    // limit" until it is told otherwise; every other entry starts at 0.
    constexpr uint32_t kTempDeleteDelay = 106;
    std::vector<NeededPermission> v;
    v.reserve(std::size(kIds));
    for (uint32_t id : kIds) v.push_back({id, id == kTempDeleteDelay ? -1 : 0});
    return v;
  }();
  return list;
}
