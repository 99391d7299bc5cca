// Channel groups of a virtual server: the group list, create, copy, delete
// and rename. Templates live in the instance store every server shares,
// regular groups in the server's own; there are no query channel groups.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/instance_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

uint64_t instanceValue(uint64_t index) {
  return MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(index);
}

}  // namespace

ResultCode GroupOperations::notifyChannelGroupList(uint16_t clientId) { return sendGroupList(false, clientId); }

ResultCode GroupOperations::channelGroupAdd(uint16_t invokerId, const std::string& name, GroupType type,
                                            uint64_t& groupId) {
  return groupAdd(invokerId, false, name, type, groupId);
}

ResultCode GroupOperations::channelGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, GroupType type,
                                             const std::string& name, uint64_t targetStoreId) {
  return groupCopy(invokerId, false, sourceId, targetId, type, name, targetStoreId);
}

ResultCode GroupOperations::channelGroupDel(uint16_t invokerId, uint64_t groupId, bool force) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  if (invokerId != 0) {
    if (m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_virtualserver_channelgroup_delete) == 0)
      return refusal(PermissionId::b_virtualserver_channelgroup_delete);
    if (const ResultCode error =
            checkGroupTypeRights(invoker, m_Server.permissionManager().getChannelGroupType(groupId));
        error != ERROR_ok)
      return error;
    if (!reachesGroupPower(invoker, PermissionId::i_group_modify_power,
                           m_Server.permissionManager().getChannelGroupPermission(
                               groupId, storedIdOf(PermissionId::i_group_needed_modify_power))))
      return refusal(PermissionId::i_group_modify_power);
  }
  if (groupId == instanceValue(instance_prop::serverinstance_template_channeladmin_group) ||
      groupId == instanceValue(instance_prop::serverinstance_template_channeldefault_group))
    return ERROR_template_group_is_currently_used;
  PermissionManager::MemberList members;
  // A group of the instance has no members on this server: the list stays empty.
  if (groupId != m_Server.permissionManager().defaultChannelGroup())
    static_cast<void>(m_Server.permissionManager().getChannelGroupClients(groupId, members));
  const std::string name = m_Server.permissionManager().getChannelGroupName(groupId);
  if (groupId == m_Server.permissionManager().defaultChannelGroup() ||
      groupId == m_Server.permissionManager().defaultChannelAdminGroup())
    return ERROR_access_to_default_group_is_forbidden;
  const ResultCode deleted = changeGroupStore(m_Server.permissionManager().channelGroups(), false, groupId,
                                              [&](PermGroupMgr& store) { return store.deleteGroup(groupId, force); });
  if (deleted != ERROR_ok) return deleted;
  m_Server.permissions().updateAllClientPermissions();
  m_Server.logPermissionChange("channelgroup " + quoteString(name) + "(id:" + std::to_string(groupId) +
                               ") was deleted by " + m_Server.clientLogName(invokerId));
  broadcastGroupList(false);

  // Online members fall back to the default channel group, told as usual
  // (one change per membership reaches every connection of the identity);
  // offline ones lost their rows with the group.
  const uint64_t fallback = m_Server.getVariableAsUInt64(server_prop::virtualserver_default_channel_group);
  std::vector<uint16_t> formerMembers;
  if (ChanClients* tree = m_Server.chanClients()) {
    for (const auto& [channelId, databaseId] : members) {
      std::vector<uint16_t> clientIds;
      tree->getClientIDsByDatabaseID(databaseId, clientIds);
      std::erase_if(clientIds, [&](uint16_t id) { return tree->getClient(id) == nullptr; });
      if (clientIds.empty()) continue;
      // The group is gone either way; a member whose fallback could not be
      // set is logged and shows no channel group until it changes again.
      if (const ResultCode set = setClientChannelGroup(0, fallback, channelId, databaseId); set.failed())
        logMessage("unable to give cldbid " + std::to_string(databaseId) + " the default channel group in channel " +
                       std::to_string(channelId) + ": " + set.message(),
                   LOG_ERROR, "VirtualServer", m_Server.getServerID());
      formerMembers.insert(formerMembers.end(), clientIds.begin(), clientIds.end());
    }
  }
  m_Server.permissions().updateHintsForClients(formerMembers);
  return ERROR_ok;
}

ResultCode GroupOperations::channelGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name) {
  return groupRename(invokerId, false, groupId, name);
}
