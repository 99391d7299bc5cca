#pragma once
// Where a group change lands: the server's own group store when it holds the
// group, else the instance's template and query store under the exclusive
// InstanceGroupLock. Callers hold the server lock; the instance lock is taken
// inside it and let go before these return.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "server/permissions/instance_group_lock.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/permissions/permission_item.h"

// Runs `change` on the store of the instance's server groups (or channel
// groups); ERROR_invalid_group_id while the instance stores are not loaded.
template <typename Change>
ResultCode changeInstanceGroupStore(bool serverGroups, Change change) {
  InstanceGroups& shared = instanceGroups();
  std::unique_lock lock(shared.lock);
  PermGroupMgr* store = serverGroups ? shared.serverGroups.get() : shared.channelGroups.get();
  if (store == nullptr) return ERROR_invalid_group_id;
  return change(*store);
}

// Runs `change` on the store that holds `gid`.
template <typename Change>
ResultCode changeGroupStore(PermGroupMgr& own, bool serverGroups, uint64_t gid, Change change) {
  if (own.hasGroup(gid)) return change(own);
  return changeInstanceGroupStore(serverGroups, change);
}

// The settings of a channel group in ascending permission id, from the
// server's store or the instance's (read under the shared lock); ERROR_invalid_group_id for no
// such group.
inline ResultCode readChannelGroupPerms(const PermGroupMgr& own, uint64_t gid, std::vector<PermissionItem>& perms) {
  const auto read = [&](const PermGroupMgr& store) {
    const PermGroupMgr::PermissionMap* map = nullptr;
    const ResultCode code = store.getGroupPerms(gid, map);
    if (code == ERROR_ok && map != nullptr)
      for (const auto& entry : *map) perms.push_back(*entry.second);
    return code;
  };
  if (own.hasGroup(gid)) return read(own);
  InstanceGroups& shared = instanceGroups();
  std::shared_lock lock(shared.lock);
  if (!shared.channelGroups) return ERROR_invalid_group_id;
  return read(*shared.channelGroups);
}
