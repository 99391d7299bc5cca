#include "server/permissions/permission_manager.h"

int32_t PermissionManager::resolvePermission(uint64_t clientDatabaseId, std::optional<uint64_t> /*channelId*/,
                                             uint32_t permissionId, const ParentLookup* /*parentLookup*/,
                                             int32_t startValue) {
  m_LastAsked.store(permissionId, std::memory_order_relaxed);
  auto it = m_ClientValues.find({clientDatabaseId, permissionId});
  return it == m_ClientValues.end() ? startValue : it->second;
}

int32_t PermissionManager::getServerGroupPermission(uint64_t serverGroupId, uint32_t permissionId) {
  m_LastAsked.store(permissionId, std::memory_order_relaxed);
  auto it = m_GroupValues.find({serverGroupId, permissionId});
  return it == m_GroupValues.end() ? 0 : it->second;
}

void PermissionManager::setServerGroupPermission(uint64_t serverGroupId, uint32_t permissionId, int32_t value) {
  m_GroupValues[{serverGroupId, permissionId}] = value;
}

void PermissionManager::setClientPermission(uint64_t clientDatabaseId, uint32_t permissionId, int32_t value) {
  m_ClientValues[{clientDatabaseId, permissionId}] = value;
}
