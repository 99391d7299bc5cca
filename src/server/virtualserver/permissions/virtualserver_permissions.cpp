// The permission state of a virtual server, made from its default groups.

#include "common/variables/virtual_server_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Builds a complete new permission state and then swaps it in. The previous one ends up in the
// local pointer, which is destroyed before the lock is released, as it was declared after it.
ResultCode VirtualServer::loadPermissions(uint64_t guestQueryClientId) {
  ServerLock lock(*this);
  uint32_t error = 0;
  auto loaded = std::make_unique<PermissionManager>(
      getServerID(), guestQueryClientId, getVariableAsUInt64(server_prop::virtualserver_default_server_group),
      getVariableAsUInt64(server_prop::virtualserver_default_channel_group),
      getVariableAsUInt64(server_prop::virtualserver_default_channel_admin_group), error);
  m_Permissions.swap(loaded);
  return error;
}
