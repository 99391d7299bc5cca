// Creating groups: add and copy, for server groups and channel groups alike.
// The two kinds differ only in the create right, the stores that hold them,
// the words of the reply and the log line, and what follows a change: a new
// server group is permanent, a new or copied channel group has its members'
// hints recomputed.

#include <string>
#include <utility>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/custom_string_helpers.h"
#include "server/database/database_transaction.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The words of one kind of group.
struct GroupKindWords {
  PermissionId createRight;
  const char* idKey;    // the reply field of a new group
  const char* addLog;   // head of the add log line
  const char* copyLog;  // head of the copy log line
};
constexpr GroupKindWords kServerGroupWords{PermissionId::b_virtualserver_servergroup_create, "sgid", "servergroup ",
                                           "servergroup "};
constexpr GroupKindWords kChannelGroupWords{PermissionId::b_virtualserver_channelgroup_create, "cgid", "channelgroup ",
                                            "Channelgroup "};

const GroupKindWords& wordsOf(bool serverGroups) { return serverGroups ? kServerGroupWords : kChannelGroupWords; }

}  // namespace

ResultCode GroupOperations::groupAdd(uint16_t invokerId, bool serverGroups, const std::string& name, GroupType type,
                                     uint64_t& groupId) {
  const GroupKindWords& words = wordsOf(serverGroups);
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  if (invokerId != 0) {
    if (m_Server.gatePermission(invoker, invoker.channelId, words.createRight) == 0) return refusal(words.createRight);
    if (const ResultCode error = checkGroupTypeRights(invoker, type); error != ERROR_ok) return error;
  }
  if (!isStorableGroupType(type, serverGroups)) return ERROR_invalid_parameter;
  // The invoker's powers are read before the store is locked.
  const std::vector<std::pair<int32_t, int32_t>> powers =
      invokerId != 0 ? invokerPowers(invoker) : std::vector<std::pair<int32_t, int32_t>>{};
  // The group, its permanence and the creator's powers come as one: a
  // refused write leaves no group behind, in the database or in memory.
  const auto add = [&](PermGroupMgr& store) -> ResultCode {
    DatabaseTransaction transaction;
    ResultCode code = transaction.opened();
    if (code.ok()) code = store.addGroup(name, type, groupId, true);
    if (code.ok() && serverGroups)
      code = store.addPerm(groupId, storedIdOf(PermissionId::b_group_is_permanent), 1, {}, true);
    for (const auto& [permissionId, value] : powers)
      if (code.ok()) code = store.addPerm(groupId, permissionId, value, {}, true);
    if (code.ok()) code = transaction.commit();
    return code;
  };
  PermGroupMgr& own =
      serverGroups ? m_Server.permissionManager().serverGroups() : m_Server.permissionManager().channelGroups();
  // The store refuses other types.
  const ResultCode added = type == GroupType::Template || type == GroupType::Query
                               ? ResultCode(changeInstanceGroupStore(serverGroups, add))
                               : add(own);
  if (added.failed()) return added;
  m_Server.sendQueryReplyValue(invokerId, words.idKey, std::to_string(groupId));
  m_Server.logPermissionChange(words.addLog + quoteString(name) + "(id:" + std::to_string(groupId) + ") was added by " +
                               m_Server.clientLogName(invokerId));
  broadcastGroupList(serverGroups);
  if (!serverGroups) m_Server.permissions().updateHintsForChannelGroup(groupId);
  return ERROR_ok;
}

ResultCode GroupOperations::groupCopy(uint16_t invokerId, bool serverGroups, uint64_t sourceId, uint64_t targetId,
                                      GroupType type, const std::string& name, uint64_t targetStoreId) {
  const GroupKindWords& words = wordsOf(serverGroups);
  if (name.empty()) return ERROR_invalid_parameter_size;
  if (sourceId == targetId) return ERROR_invalid_parameter;
  VirtualServer::ServerLock lock(m_Server);
  if (targetId != 0 && groupType(serverGroups, targetId) != type) return ERROR_invalid_parameter;
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  const GroupType sourceType = groupType(serverGroups, sourceId);
  if (invokerId != 0) {
    if (m_Server.gatePermission(invoker, invoker.channelId, words.createRight) == 0) return refusal(words.createRight);
    // The source, then the group written to: the rights its type asks for
    // and a modify power that reaches it.
    for (const uint64_t group : {sourceId, targetId}) {
      if (group == 0) continue;
      if (const ResultCode error = checkGroupTypeRights(invoker, groupType(serverGroups, group)); error != ERROR_ok)
        return error;
      if (!reachesGroupPower(invoker, PermissionId::i_group_modify_power,
                             groupPermissionValue(serverGroups, group, PermissionId::i_group_needed_modify_power)))
        return refusal(PermissionId::i_group_modify_power);
    }
    // A new channel group of the query kind is refused below, not checked.
    const bool ruled = targetId == 0 && (serverGroups || type != GroupType::Query);
    if (ruled) {
      if (const ResultCode error = checkGroupTypeRights(invoker, type); error != ERROR_ok) return error;
    }
  }
  // The types a copy may make are those an add may make.
  if (!isStorableGroupType(type, serverGroups)) return ERROR_invalid_parameter;
  const uint64_t sourceStore = sourceType == GroupType::Regular ? m_Server.getServerID() : 0;
  uint64_t resultId = 0;
  PermissionManager& permissions = m_Server.permissionManager();
  const ResultCode copied =
      serverGroups ? permissions.copyServerGroup(sourceStore, targetStoreId, sourceId, type, targetId, name, resultId)
                   : permissions.copyChannelGroup(sourceStore, targetStoreId, sourceId, type, targetId, name, resultId);
  if (copied != ERROR_ok) return copied;
  if (resultId != targetId) m_Server.sendQueryReplyValue(invokerId, words.idKey, std::to_string(resultId));
  m_Server.logPermissionChange(words.copyLog + quoteString(groupName(serverGroups, sourceId)) + "(id:" +
                               std::to_string(sourceId) + ") was copied by " + m_Server.clientLogName(invokerId) +
                               " to " + quoteString(name) + "(id:" + std::to_string(resultId) + ")");
  // A group copied over holds new permissions its members already carry.
  if (resultId == targetId) m_Server.permissions().updateAllClientPermissions();
  broadcastGroupList(serverGroups);
  if (!serverGroups) m_Server.permissions().updateHintsForChannelGroup(resultId);
  return ERROR_ok;
}
