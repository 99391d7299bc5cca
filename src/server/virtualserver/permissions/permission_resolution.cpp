// A client's permission values and channel group, resolved through the
// channel tree's parents.

#include <optional>
#include <utility>

#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

// A channel id of 0 means no channel, and the value is then resolved without one. unsetValue is
// handed on for a permission that has no value.
int32_t PermissionOperations::resolveClientPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                                      int32_t unsetValue) {
  VirtualServer::ServerLock lock(m_Server);
  const PermissionManager::ParentLookup parents = m_Server.parentLookup();
  const std::optional<uint64_t> channel = channelId != 0 ? std::optional<uint64_t>(channelId) : std::nullopt;
  return m_Server.permissionManager().resolvePermission(databaseId, channel, permissionId, &parents, unsetValue);
}

// The pair holds the channel the group is inherited from, then the group. The channel comes first
// here but second in resolveClientPermission, and since both ids have the same type, the compiler
// accepts swapped arguments.
std::pair<uint64_t, uint64_t> PermissionOperations::getClientChannelGroup(uint64_t channelId, uint64_t databaseId) {
  VirtualServer::ServerLock lock(m_Server);
  const PermissionManager::ParentLookup parents = m_Server.parentLookup();
  return m_Server.permissionManager().findClientChannelGroup(channelId, databaseId, &parents);
}
