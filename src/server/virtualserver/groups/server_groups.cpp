// Server groups of a virtual server: the group list, create, copy, delete,
// rename and a client's groups. Template and query groups live in the
// instance store every server shares; regular groups in the server's own.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/instance_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/integrations/integration_manager.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/groups/group_stores.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Builds the group list text and carries out the operations on server groups, sharing the list and
// rename code with channel groups through a serverGroups flag. Delete and rename take the
// ServerLock, find the invoker, check its rights, change the store that holds the group, then log
// and broadcast the new list. In both, invoker id 0 has no client behind it and skips the
// permission checks. Create and copy only forward to the shared groupAdd and groupCopy. Rights are
// read through gatePermission in the invoker's current channel, and a refusal names the permission
// that was lacking.
uint64_t instanceValue(uint64_t index) {
  return MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(index);
}

}  // namespace

// Id 0 succeeds without filling in the place, so a caller must test for id 0 before it uses the
// invoker in a permission check.
ResultCode GroupOperations::findGroupInvoker(uint16_t invokerId, bool touch, ClientPlace& invoker) {
  if (invokerId == 0) return ERROR_ok;
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  // This comes before the caller's rights checks, so a request that is refused later has touched
  // the client as well.
  if (touch) m_Server.touchClient(invokerId);
  return ERROR_ok;
}

// Template and query groups need a permission of their own on top of the caller's other checks; a
// group of another type passes. Only a value of exactly 0 refuses.
ResultCode GroupOperations::checkGroupTypeRights(const ClientPlace& invoker, GroupType type) {
  if (type == GroupType::Query &&
      m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_serverinstance_modify_querygroup) == 0)
    return refusal(PermissionId::b_serverinstance_modify_querygroup);
  if (type == GroupType::Template &&
      m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_serverinstance_modify_templates) == 0)
    return refusal(PermissionId::b_serverinstance_modify_templates);
  return ERROR_ok;
}

// Reaching means equal or higher: with 75 needed, a power of 75 passes and 74 fails. A needed
// value of 0 is reached by a power of 0, which is why groupRename compares its values itself.
bool GroupOperations::reachesGroupPower(const ClientPlace& invoker, PermissionId power, int32_t needed) {
  return m_Server.gatePermission(invoker, invoker.channelId, power) >= needed;
}

// Callers hold the ServerLock, so the names, types and permission values of the list belong to one
// state. The map yields the groups in ascending id order.
std::string GroupOperations::groupListText(bool serverGroups, bool withWord) {
  std::map<uint64_t, std::string> groups;
  if (serverGroups) {
    m_Server.permissionManager().listServerGroups(groups);
  } else {
    m_Server.permissionManager().listChannelGroups(groups);
  }
  // Server and channel groups are looked up by different calls, so the choice is made here once
  // and the fields below are the same for both kinds.
  const auto value = [&](uint64_t gid, PermissionId permission) {
    const int32_t id = storedIdOf(permission);
    return serverGroups ? m_Server.permissionManager().getServerGroupPermission(gid, id)
                        : m_Server.permissionManager().getChannelGroupPermission(gid, id);
  };
  // Voice clients need the word that names the notification; without withWord neither of the two
  // words is used.
  CommandBuilder list(withWord ? (serverGroups ? "notifyservergrouplist" : "notifychannelgrouplist") : "");
  bool first = true;
  for (const auto& [gid, name] : groups) {
    // The separator goes in front of every record but the first, so the list neither starts nor
    // ends with one.
    if (!first) list.nextRecord();
    first = false;
    list.addUInt64(serverGroups ? "sgid" : "cgid", gid);
    list.addKeyValue("name", name, true);
    const GroupType type = groupType(serverGroups, gid);
    list.addUInt("type", static_cast<uint32_t>(type));
    list.addInt("iconid", value(gid, PermissionId::i_icon_id));
    list.addUInt("savedb", static_cast<uint32_t>(value(gid, PermissionId::b_group_is_permanent)));
    list.addInt("sortid", value(gid, PermissionId::i_group_sort_id));
    list.addInt("namemode", value(gid, PermissionId::i_group_show_name_in_tree));
    list.addInt("n_modifyp", value(gid, PermissionId::i_group_needed_modify_power));
    list.addInt("n_member_addp", value(gid, PermissionId::i_group_needed_member_add_power));
    list.addInt("n_member_removep", value(gid, PermissionId::i_group_needed_member_remove_power));
  }
  return list.str();
}

ResultCode GroupOperations::sendGroupList(bool serverGroups, uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client)) return ERROR_invalid_clientid;
  CommandBuilder reply;
  // The list takes the form of the client that asked: a query client gets the records as a plain
  // reply, others get them as a notification.
  reply.addToken(groupListText(serverGroups, !client.isQuery));
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, clientId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// serverGroupDel and groupRename call this while they hold the ServerLock, so the lock must allow
// the same thread to take it again.
void GroupOperations::broadcastGroupList(bool serverGroups) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  // Without a channel tree there is nobody to tell, so the list isn't built at all.
  if (tree == nullptr) return;
  CommandBuilder broadcast;
  // One text serves all receivers. It carries the notification word because the send below is
  // marked for voice clients only.
  broadcast.addToken(groupListText(serverGroups, true));
  std::vector<uint16_t> clientIds;
  tree->getClientIDList(clientIds);
  m_Server.sendCommandToClients(broadcast, clientIds, NOTIFY_VOICE_ONLY, 0);
}

ResultCode GroupOperations::notifyServerGroupList(uint16_t clientId) { return sendGroupList(true, clientId); }

// The true passed on selects server groups; groupAdd reports the new group's id through groupId.
ResultCode GroupOperations::serverGroupAdd(uint16_t invokerId, const std::string& name, GroupType type,
                                           uint64_t& groupId) {
  return groupAdd(invokerId, true, name, type, groupId);
}

ResultCode GroupOperations::serverGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, GroupType type,
                                            const std::string& name, uint64_t targetStoreId) {
  return groupCopy(invokerId, true, sourceId, targetId, type, name, targetStoreId);
}

bool GroupOperations::serverGroupUsedByIntegration(uint64_t groupId) const {
  const IntegrationManager* integrations = m_Server.integrations().integrationManager();
  // A server without an integration manager has no actions that could use the group, so this
  // doesn't stop a deletion.
  return integrations != nullptr && integrations->groupUsedByAction(groupId);
}

// The order matters: rights first, then the groups that must stay, then the name and members while
// the group still exists, and only then the deletion and what follows from it. The force flag goes
// to the store's deleteGroup and doesn't lift the checks made here.
ResultCode GroupOperations::serverGroupDel(uint16_t invokerId, uint64_t groupId, bool force) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  // Read before the rights check, which needs the type to decide whether the template or query
  // permission applies.
  const GroupType type = m_Server.permissionManager().getServerGroupType(groupId);
  // Kept as a lambda because it runs twice: before anything else is looked at, and again just
  // before a group of the instance store is deleted.
  const auto checkRights = [&]() -> ResultCode {
    if (invokerId == 0) return ERROR_ok;
    if (m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_virtualserver_servergroup_delete) == 0)
      return refusal(PermissionId::b_virtualserver_servergroup_delete);
    if (const ResultCode error = checkGroupTypeRights(invoker, type); error != ERROR_ok) return error;
    // The group itself sets the bar: its needed modify power is compared with the invoker's modify
    // power. With 100 needed, an invoker with 75 is refused.
    if (!reachesGroupPower(invoker, PermissionId::i_group_modify_power,
                           m_Server.permissionManager().getServerGroupPermission(
                               groupId, storedIdOf(PermissionId::i_group_needed_modify_power))))
      return refusal(PermissionId::i_group_modify_power);
    return ERROR_ok;
  };
  if (const ResultCode error = checkRights(); error != ERROR_ok) return error;
  if (serverGroupUsedByIntegration(groupId)) return ERROR_permission_used_by_integration;
  // The instance properties point to these groups by id, so deleting one would leave a setting
  // that refers to a group that is gone. This holds for invoker id 0 too.
  if (groupId == instanceValue(instance_prop::serverinstance_template_serveradmin_group) ||
      groupId == instanceValue(instance_prop::serverinstance_template_serverdefault_group))
    return ERROR_template_group_is_currently_used;
  if (groupId == instanceValue(instance_prop::serverinstance_guest_serverquery_group))
    return ERROR_access_to_default_group_is_forbidden;
  // The log line below needs the name, which can't be asked for once the group is deleted.
  const std::string name = m_Server.permissionManager().getServerGroupName(groupId);
  // This server's own default group is kept as well, with the same error as the guest query group.
  if (groupId == m_Server.permissionManager().defaultServerGroup()) return ERROR_access_to_default_group_is_forbidden;
  // Collected before the deletion, since the membership is needed afterwards to find the
  // connections whose hints change.
  PermissionManager::MemberList members;
  if (const ResultCode error = m_Server.permissionManager().getServerGroupClients(groupId, members); error != ERROR_ok)
    return error;

  ResultCode deleted = ERROR_ok;
  // A group in the server's own store is deleted there directly. Any other id is taken to be in
  // the instance store, which is only changed through changeInstanceGroupStore.
  if (m_Server.permissionManager().serverGroups().hasGroup(groupId)) {
    deleted = m_Server.permissionManager().serverGroups().deleteGroup(groupId, force);
  } else {
    deleted = checkRights();
    if (deleted == ERROR_ok) {
      deleted = changeInstanceGroupStore(true, [&](PermGroupMgr& store) { return store.deleteGroup(groupId, force); });
    }
  }
  // After a failed deletion nothing is refreshed, logged or broadcast, so clients aren't told of a
  // change that didn't happen.
  if (deleted != ERROR_ok) return deleted;
  // Comes before the broadcast and the hints, so both go out when permissions no longer count the
  // deleted group.
  m_Server.permissions().updateAllClientPermissions();
  m_Server.logPermissionChange("servergroup " + quoteString(name) + "(id:" + std::to_string(groupId) +
                               ") was deleted by " + m_Server.clientLogName(invokerId));
  broadcastGroupList(true);

  // The refresh above showed the former members' connections their
  // remaining groups; their hints follow.
  std::vector<uint16_t> formerMembers;
  for (const auto& member : members) {
    // One identity can have several connections, and the hints go to client ids, so each id is
    // collected.
    for (uint16_t id : m_Server.clientIdsOfIdentity(member.second)) formerMembers.push_back(id);
  }
  m_Server.permissions().updateHintsForClients(formerMembers);
  return ERROR_ok;
}

// Shared by server and channel groups. Unlike serverGroupDel it checks the modify power before the
// group type rights, so an invoker lacking both is told of the modify power.
ResultCode GroupOperations::groupRename(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                                        const std::string& name) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  const GroupType type = groupType(serverGroups, groupId);
  if (invokerId != 0) {
    // Renaming needs a modify power of its own, not merely one that reaches.
    const int32_t power = m_Server.gatePermission(invoker, invoker.channelId, PermissionId::i_group_modify_power);
    const int32_t needed = groupPermissionValue(serverGroups, groupId, PermissionId::i_group_needed_modify_power);
    // With power 0 and needed 0 the comparison alone would pass, so the zero is refused
    // separately. With power 50 and needed 75 the second test refuses.
    if (power == 0 || power < needed) return refusal(PermissionId::i_group_modify_power);
    if (const ResultCode error = checkGroupTypeRights(invoker, type); error != ERROR_ok) return error;
  }
  // Kept for the log line, which names both the old and the new name after the store has changed.
  const std::string oldName = groupName(serverGroups, groupId);
  // A group's own name is taken too.
  if (oldName == name) return ERROR_database_duplicate_entry;
  PermGroupMgr& own =
      serverGroups ? m_Server.permissionManager().serverGroups() : m_Server.permissionManager().channelGroups();
  // The server's own store is handed over along with the group id, and the lambda renames in
  // whichever store changeGroupStore passes to it.
  const ResultCode renamed = changeGroupStore(own, serverGroups, groupId,
                                              [&](PermGroupMgr& store) { return store.renameGroup(groupId, name); });
  if (renamed != ERROR_ok) return renamed;
  m_Server.logPermissionChange(std::string(serverGroups ? "servergroup " : "channelgroup ") + quoteString(oldName) +
                               "(id:" + std::to_string(groupId) + ") was renamed to " + quoteString(name) + " by " +
                               m_Server.clientLogName(invokerId));
  broadcastGroupList(serverGroups);
  return ERROR_ok;
}

ResultCode GroupOperations::serverGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name) {
  return groupRename(invokerId, true, groupId, name);
}

// Pairs each needed power of a group with the invoker's own value of the matching power. An
// invoker with a modify power of 75 yields the stored id of i_group_needed_modify_power with 75,
// and so on for adding and removing members.
std::vector<std::pair<int32_t, int32_t>> GroupOperations::invokerPowers(const ClientPlace& invoker) {
  const struct {
    PermissionId needed;
    PermissionId own;
  } copied[] = {{PermissionId::i_group_needed_modify_power, PermissionId::i_group_modify_power},
                {PermissionId::i_group_needed_member_add_power, PermissionId::i_group_member_add_power},
                {PermissionId::i_group_needed_member_remove_power, PermissionId::i_group_member_remove_power}};
  std::vector<std::pair<int32_t, int32_t>> powers;
  for (const auto& power : copied)
    powers.emplace_back(storedIdOf(power.needed), m_Server.gatePermission(invoker, invoker.channelId, power.own));
  return powers;
}

ResultCode GroupOperations::serverGroupsByClientId(uint16_t invokerId, uint64_t clientDatabaseId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  // The reply goes to the invoker, so id 0 is refused here, while delete and rename accept it.
  if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  std::string nickname;
  std::string uniqueId;
  // Only the result matters: it shows that the database id is known. The nickname and unique id it
  // fills in aren't used in the reply.
  if (const ResultCode error = tree->clientIDCache().getByDatabaseID(clientDatabaseId, nickname, uniqueId);
      error != ERROR_ok)
    return error;
  // Fetched once for the whole reply, so that the loop needs no name lookup in the manager for
  // each group.
  std::map<uint64_t, std::string> names;
  m_Server.permissionManager().listServerGroups(names);
  CommandBuilder reply(invoker.isQuery ? "" : "notifyservergroupsbyclientid");
  bool first = true;
  for (uint64_t gid : m_Server.permissionManager().getClientServerGroups(clientDatabaseId)) {
    if (!first) reply.nextRecord();
    first = false;
    const auto named = names.find(gid);
    // A membership whose group isn't in the list is still reported with its id, under the name
    // "unknown", rather than dropped.
    reply.addKeyValue("name", named != names.end() ? named->second : std::string("unknown"), true);
    reply.addUInt64("sgid", gid);
    reply.addUInt64("cldbid", clientDatabaseId);
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
