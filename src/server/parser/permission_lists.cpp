// The permission lists sent by "permissionlist", built once.

#include <string_view>

#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "server/parser/serverparser.h"

namespace {

// Last permission id of each group of the grouped list (23 closes an empty
// group).
constexpr uint32_t kGroupEnds[] = {0,   6,   12,  20,  23,  23,  35,  51,  81,  86,  87,  106, 127,
                                   133, 144, 152, 161, 163, 171, 173, 190, 197, 215, 227, 232, 248};
// Must equal the last entry of kGroupEnds, or the group ends and the ids listed after them
// disagree.
constexpr uint32_t kLastBasePermission = 248;
constexpr std::string_view kNotifyWord = "notifypermissionlist";

}  // namespace

void ServerParser::buildPermissionLists() {
  CommandBuilder notify(kNotifyWord);
  // Group ends go first, one record each. A group starts one past the previous end, so 12 followed
  // by 20 covers ids 13 to 20.
  for (uint32_t end : kGroupEnds) {
    notify.addUInt("group_id_end", end);
    notify.nextRecord();
  }
  for (uint32_t id = 1; id <= kLastBasePermission; ++id) {
    notify.addKeyValue("permname", getPermissionName(id), true);
    notify.addKeyValue("permdesc", getPermissionDescription(id), true);
    notify.nextRecord();
  }
  m_PermissionListNotify = notify.str();
  // The same text without the leading word and the one character after it: 20 + 1, so the copy
  // starts at offset 21.
  m_PermissionListGrouped = m_PermissionListNotify.substr(kNotifyWord.size() + 1);

  CommandBuilder byId;
  // Follows nextPermissionId instead of counting, so this list is not bounded by
  // kLastBasePermission.
  for (uint32_t id = nextPermissionId(0); id != kInvalidPermissionId; id = nextPermissionId(id)) {
    byId.addUInt64("permid", id);
    byId.addKeyValue("permname", getPermissionName(id), true);
    byId.addKeyValue("permdesc", getPermissionDescription(id), true);
    byId.nextRecord();
  }
  m_PermissionListById = byId.str();
}
