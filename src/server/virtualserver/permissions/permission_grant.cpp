// May a client set a permission to a value? Every operation that sets or
// deletes a permission (a delete passes 0) asks this first. The client's
// values are resolved in the channel the change is about.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Or-ing this bit into a permission id gives the id of its grant, e.g. 0x0012 becomes 0x8012. An
// id that already carries the bit stays as it is, so a grant counts as its own grant.
constexpr uint32_t kGrantBit = 0x8000;

// The ids the check compares against, each converted by idOf once, when the object is built. The
// members are const, so they can be read without a lock.
struct GrantIds {
  const uint32_t autoUpdateMaxValue = idOf(PermissionId::i_group_auto_update_max_value);
  const uint32_t autoUpdateType = idOf(PermissionId::i_group_auto_update_type);
  const uint32_t groupModifyPower = idOf(PermissionId::i_group_modify_power);
  const uint32_t groupMemberAddPower = idOf(PermissionId::i_group_member_add_power);
  const uint32_t groupMemberRemovePower = idOf(PermissionId::i_group_member_remove_power);
  const uint32_t groupNeededModifyPower = idOf(PermissionId::i_group_needed_modify_power);
  const uint32_t clientPermissionModifyPower = idOf(PermissionId::i_client_permission_modify_power);
  const uint32_t clientNeededPermissionModifyPower = idOf(PermissionId::i_client_needed_permission_modify_power);
  const uint32_t channelModifyPower = idOf(PermissionId::i_channel_modify_power);
  const uint32_t channelNeededModifyPower = idOf(PermissionId::i_channel_needed_modify_power);
  const uint32_t channelPermissionModifyPower = idOf(PermissionId::i_channel_permission_modify_power);
  const uint32_t channelNeededPermissionModifyPower = idOf(PermissionId::i_channel_needed_permission_modify_power);
  const uint32_t permissionModifyPower = idOf(PermissionId::i_permission_modify_power);
  const uint32_t permissionModifyPowerIgnore = idOf(PermissionId::b_permission_modify_power_ignore);
};

// The table is built on the first call, and the language makes that initialisation thread-safe.
// Later calls return the same object.
const GrantIds& grantIds() {
  static const GrantIds table;
  return table;
}

}  // namespace

// The tests run in order and the first that fails decides the code.
// b_permission_modify_power_ignore skips only the grant block; the ceilings before and after it
// hold regardless. A ceiling is inclusive: with a power of 50, setting 50 passes and 51 fails. The
// lock is held throughout, so the values are all resolved under one lock.
ResultCode PermissionOperations::checkPermissionGrant(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                                      int32_t value) {
  VirtualServer::ServerLock lock(m_Server);
  const GrantIds& ids = grantIds();
  // A database id with nobody online leaves the list empty and goes on to the tests below, as does
  // a server without a tree.
  if (ChanClients* tree = m_Server.chanClients()) {
    std::vector<uint16_t> online;
    tree->getClientIDsByDatabaseID(databaseId, online);
    for (uint16_t clientId : online) {
      if (tree->getClient(clientId) == nullptr) return ERROR_invalid_clientid;
    }
  }
  // A permission that is unset resolves to 0 here. It therefore fails a ceiling for any positive
  // value but passes one for a delete, since 0 < 0 is false.
  const auto own = [&](uint32_t id) { return resolveClientPermission(databaseId, channelId, id); };

  // Auto-update limits of groups.
  if ((permissionId == ids.autoUpdateMaxValue || permissionId == ids.autoUpdateType) &&
      own(ids.autoUpdateMaxValue) < value)
    return ERROR_insufficient_group_modify_power;

  // Powers that set other powers: nobody hands out more than they hold.
  if (permissionId == ids.groupModifyPower || permissionId == ids.groupMemberAddPower ||
      permissionId == ids.groupMemberRemovePower || permissionId == ids.groupNeededModifyPower) {
    // All four are measured against the group modify power, not against the power being set: a
    // client with modify power 75 and member add power 100 can hand out a member add power of at
    // most 75.
    if (own(ids.groupModifyPower) < value) return ERROR_insufficient_group_modify_power;
  } else if (permissionId == ids.clientPermissionModifyPower) {
    if (own(ids.clientPermissionModifyPower) < value) return ERROR_insufficient_group_modify_power;
  } else if (permissionId == ids.clientNeededPermissionModifyPower) {
    // A needed power is held against the matching power itself, so nobody can raise a requirement
    // above what they reach. The two channel branches below follow the same pattern.
    if (own(ids.clientPermissionModifyPower) < value) return ERROR_insufficient_permission_modify_power;
  } else if (permissionId == ids.channelNeededModifyPower) {
    if (own(ids.channelModifyPower) < value) return ERROR_insufficient_permission_modify_power;
  } else if (permissionId == ids.channelNeededPermissionModifyPower) {
    if (own(ids.channelPermissionModifyPower) < value) return ERROR_insufficient_permission_modify_power;
  }

  // Resolved once, because the ceiling on the next line and both tests in the grant block use it.
  const int32_t modifyPower = own(ids.permissionModifyPower);
  if (permissionId == ids.permissionModifyPower && modifyPower < value)
    return ERROR_insufficient_permission_modify_power;

  // The grant: a permission whose grant the client does not hold at all
  // cannot be set by it.
  if (own(ids.permissionModifyPowerIgnore) == 0) {
    // Setting a grant is capped as well: with modify power 75, setting 0x8012 to 80 fails here,
    // while 75 goes on to the test below.
    if ((permissionId & kGrantBit) != 0 && modifyPower < value) return ERROR_insufficient_permission_modify_power;
    const int32_t grant = own(permissionId | kGrantBit);
    // The zero tests are needed because unset values are 0: without them a client with neither
    // power nor grant would pass, as 0 < 0 is false. With modify power 75, a grant of 75 passes
    // and one of 76 fails.
    if (modifyPower == 0 || grant == 0 || modifyPower < grant) return ERROR_insufficient_permission_modify_power;
  }

  // Own-power ceilings.
  if ((permissionId == ids.channelModifyPower && own(ids.channelModifyPower) < value) ||
      (permissionId == ids.channelPermissionModifyPower && own(ids.channelPermissionModifyPower) < value))
    return ERROR_insufficient_permission_modify_power;
  return ERROR_ok;
}

// Passes its arguments straight through, so locking, order and result codes are those of
// checkPermissionGrant. It takes the invoker's database id, not its client id.
ResultCode PermissionOperations::canModifyPermission(uint64_t invokerDatabaseId, uint64_t channelId,
                                                     uint32_t permissionId, int32_t value) {
  return checkPermissionGrant(invokerDatabaseId, channelId, permissionId, value);
}
