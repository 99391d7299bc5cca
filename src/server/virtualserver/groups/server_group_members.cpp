// Who belongs to a server group: members added and removed by group
// (servergroupaddclient, servergroupdelclient) or by client
// (clientaddservergroup, clientdelservergroup), what the clients that see a
// changed client are told, and the member list.

#include <algorithm>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/client_properties.h"
#include "server/database/client_statements.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The names of the two directions of a membership change.
struct MembershipWords {
  // The command name sent to the clients that see the changed one.
  const char* notify;
  // Glued between the client's name and the quoted group name, hence the spaces at both ends.
  const char* logVerb;
  // The power the invoker must have.
  PermissionId power;
  // The setting on the group that says how much of that power is asked; a refusal names this one.
  PermissionId neededPower;
};
// Filled by position: the first two members share a type, as do the last two, so a swapped pair
// would still compile.
constexpr MembershipWords kAdded{"notifyservergroupclientadded", " was added to servergroup ",
                                 PermissionId::i_group_member_add_power, PermissionId::i_group_needed_member_add_power};
constexpr MembershipWords kRemoved{"notifyservergroupclientdeleted", " was removed from servergroup ",
                                   PermissionId::i_group_member_remove_power,
                                   PermissionId::i_group_needed_member_remove_power};

}  // namespace

// Decides whether the invoker may add members to this group or remove them from it. The power has
// to reach the group's needed value: with 75 needed, 75 passes and 74 is refused. The group's
// setting is read through the manager, the invoker's power through gatePermission at the current
// channel.
ResultCode GroupOperations::checkMemberPower(const ClientPlace& invoker, uint64_t groupId, bool adding) {
  const MembershipWords& words = adding ? kAdded : kRemoved;
  const int32_t needed = m_Server.permissionManager().getServerGroupPermission(groupId, storedIdOf(words.neededPower));
  if (m_Server.gatePermission(invoker, invoker.channelId, words.power) < needed) return refusal(words.neededPower);
  // Query groups ask for this right on top of the power, so a high member power alone does not
  // open them.
  if (m_Server.permissionManager().getServerGroupType(groupId) == GroupType::Query &&
      m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_serverinstance_modify_querygroup) == 0)
    return refusal(PermissionId::b_serverinstance_modify_querygroup);
  return ERROR_ok;
}

// Runs after the membership is stored. Gathers the identity's connections and their viewers, logs
// the change, then notifies, refreshes rights and updates hints. With announce false the log lines
// and the refresh still happen, but the notification and the hints are left out.
void GroupOperations::announceServerGroupMembership(uint16_t invokerId, uint64_t databaseId,
                                                    const std::vector<uint64_t>& groupIds, bool adding, bool announce) {
  const MembershipWords& words = adding ? kAdded : kRemoved;
  ChanClients* tree = m_Server.chanClients();
  std::vector<uint16_t> clientIds;
  // One identity may be connected several times, so this can yield several ids. Without a tree it
  // yields none, and the loop that uses the tree does not run.
  if (tree != nullptr) tree->getClientIDsByDatabaseID(databaseId, clientIds);

  std::string invokerFields;
  // Written once, ahead of the first record, as the invoker is the same for the whole
  // notification.
  m_Server.addInvokerFields(invokerFields, invokerId,
                            invokerId == 0 ? std::string("Server") : m_Server.clientNickname(invokerId));
  CommandBuilder notification(words.notify);
  notification.addToken(invokerFields);
  std::vector<uint16_t> receivers;
  bool firstRecord = true;
  for (uint16_t id : clientIds) {
    Client* client = tree->getClient(id);  // NOLINT(clang-analyzer-core.CallAndMessage): no ids without a tree
    // A connection that is gone or sits in no channel has no viewers to collect and gets neither a
    // record nor a log line.
    if (client == nullptr || client->getChannel() == nullptr) continue;
    std::vector<uint16_t> subscribers;
    client->getChannel()->getSubscriberIDs(subscribers);
    for (uint16_t subscriber : subscribers) {
      // A viewer subscribed to the channels of two of the connections is kept once and so gets one
      // packet.
      if (std::find(receivers.begin(), receivers.end(), subscriber) == receivers.end()) receivers.push_back(subscriber);
    }
    // Each connection is paired with each group: two connections and three groups give six records
    // in a single notification.
    for (uint64_t groupId : groupIds) {
      m_Server.logPermissionChange("client " + m_Server.clientLogName(client) + words.logVerb +
                                   quoteString(m_Server.permissionManager().getServerGroupName(groupId)) + "(id:" +
                                   std::to_string(groupId) + ") by client " + m_Server.clientLogName(invokerId));
      // The flag lives outside both loops, so the separator is also set between the last group of
      // one connection and the first of the next.
      if (!firstRecord) notification.nextRecord();
      firstRecord = false;
      notification.addUInt64("sgid", groupId);
      notification.addUShort("clid", id);
      notification.addKeyValue("name", client->getVariableAsString(client_prop::client_nickname), true);
      notification.addKeyValue("cluid", client->getVariableAsString(client_prop::client_unique_identifier), true);
    }
  }
  // Every client that may see a changed connection gets the notification;
  // then the refresh step brings the entry's connections (ServerQuery
  // sessions too) up to date and tells the same viewers what changed.
  if (announce && !clientIds.empty()) {
    // The records are shared, but the packet is made anew for each receiver because it carries the
    // receiver's id.
    for (uint16_t receiver : receivers)
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(notification, receiver), NOTIFY_VOICE_ONLY, 0);
  }
  // ERROR_invalid_clientid only: an identity without online clients has nothing to refresh.
  m_Server.permissions().refreshIdentityRights(databaseId, announce).ignore();
  if (announce) m_Server.permissions().updateHintsForDatabaseId(databaseId);
}

// One group, many identities. The right over the group is checked once up front, the right over
// each identity inside the loop; changeClientServerGroups does it the other way round. Each
// identity is announced on its own as soon as it is stored, so earlier ones stay changed and
// announced when a later one fails.
ResultCode GroupOperations::changeServerGroupMembers(uint16_t invokerId, uint64_t groupId,
                                                     const std::vector<uint64_t>& databaseIds, bool continueOnError,
                                                     bool adding, bool announce) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, false, invoker); error != ERROR_ok) return error;
  // Stays 0 for the server itself, whose changes skip the comparison that uses it.
  int32_t modifyPower = 0;
  if (invokerId != 0) {
    if (const ResultCode error = checkMemberPower(invoker, groupId, adding); error != ERROR_ok) return error;
    modifyPower = m_Server.gatePermission(invoker, invoker.channelId, PermissionId::i_client_permission_modify_power);
  }
  ResultCode result = ERROR_ok;
  for (uint64_t databaseId : databaseIds) {
    if (result != ERROR_ok && !continueOnError) break;
    // Equal power is enough: an identity that asks for 50 can be changed with 50 but not with 49.
    // A refusal affects this identity alone when continueOnError is set.
    if (invokerId != 0 &&
        m_Server.permissions().resolveClientPermission(
            databaseId, 0, idOf(PermissionId::i_client_needed_permission_modify_power)) > modifyPower) {
      result = refusal(PermissionId::i_client_needed_permission_modify_power);
      continue;
    }
    const ResultCode changed = adding ? m_Server.permissionManager().serverGroupAddClient(groupId, databaseId)
                                      : m_Server.permissionManager().serverGroupDelClient(groupId, databaseId);
    // Any code but ERROR_ok skips the announcement, so viewers are not told of a membership that
    // was not stored.
    if (changed != ERROR_ok) {
      result = changed;
      continue;
    }
    // The caller's choice to stay quiet counts for adding only; a removal is announced whatever
    // was passed.
    announceServerGroupMembership(invokerId, databaseId, {groupId}, adding, adding ? announce : true);
  }
  return result;
}

ResultCode GroupOperations::serverGroupAddClient(uint16_t invokerId, uint64_t groupId,
                                                 const std::vector<uint64_t>& databaseIds,
                                                 ServerGroupAddOptions options) {
  return changeServerGroupMembers(invokerId, groupId, databaseIds, options.continueOnError, true, options.announce);
}

ResultCode GroupOperations::serverGroupDelClient(uint16_t invokerId, uint64_t groupId,
                                                 const std::vector<uint64_t>& databaseIds, bool continueOnError) {
  return changeServerGroupMembers(invokerId, groupId, databaseIds, continueOnError, false, true);
}

// One identity, many groups. The power over the identity is checked once, since it is the same for
// every group, and the groups that were stored are announced together. With groups 6, 7 and 8,
// continueOnError set and 7 refused, viewers get one notification for 6 and 8, and the refusal is
// returned.
ResultCode GroupOperations::changeClientServerGroups(uint16_t invokerId, uint64_t databaseId,
                                                     const std::vector<uint64_t>& groupIds, bool continueOnError,
                                                     bool adding) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (const ResultCode error = findGroupInvoker(invokerId, true, invoker); error != ERROR_ok) return error;
  if (invokerId != 0) {
    const int32_t power =
        m_Server.gatePermission(invoker, invoker.channelId, PermissionId::i_client_permission_modify_power);
    if (m_Server.permissions().resolveClientPermission(
            databaseId, 0, idOf(PermissionId::i_client_needed_permission_modify_power)) > power)
      return refusal(PermissionId::i_client_needed_permission_modify_power);
  }
  ResultCode result = ERROR_ok;
  std::vector<uint64_t> changedGroups;
  for (uint64_t groupId : groupIds) {
    if (result != ERROR_ok && !continueOnError) break;
    if (invokerId != 0) {
      // Repeated for every group because each has its own needed power and type.
      if (const ResultCode refused = checkMemberPower(invoker, groupId, adding); refused != ERROR_ok) {
        result = refused;
        continue;
      }
    }
    const ResultCode changed = adding ? m_Server.permissionManager().serverGroupAddClient(groupId, databaseId)
                                      : m_Server.permissionManager().serverGroupDelClient(groupId, databaseId);
    if (changed != ERROR_ok) {
      result = changed;
      continue;
    }
    changedGroups.push_back(groupId);
  }
  // Without a stored change there is nothing to announce or refresh. After a partial failure the
  // list is not empty, so the changes made are still published before the error is returned.
  if (changedGroups.empty()) return result;
  announceServerGroupMembership(invokerId, databaseId, changedGroups, adding, true);
  return result;
}

ResultCode GroupOperations::clientAddServerGroup(uint16_t invokerId, uint64_t databaseId,
                                                 const std::vector<uint64_t>& groupIds, bool continueOnError) {
  return changeClientServerGroups(invokerId, databaseId, groupIds, continueOnError, true);
}

ResultCode GroupOperations::clientDelServerGroup(uint16_t invokerId, uint64_t databaseId,
                                                 const std::vector<uint64_t>& groupIds, bool continueOnError) {
  return changeClientServerGroups(invokerId, databaseId, groupIds, continueOnError, false);
}

// Sends the members of a server group to the invoker, who must be a connected client. The reply
// leaves after the last member is added, so a lookup that fails half way returns its error and no
// partial list.
ResultCode GroupOperations::serverGroupClientList(uint16_t invokerId, uint64_t groupId, bool withNames) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  if (m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_virtualserver_servergroup_client_list) == 0)
    return refusal(PermissionId::b_virtualserver_servergroup_client_list);
  if (const ResultCode error = checkGroupTypeRights(invoker, m_Server.permissionManager().getServerGroupType(groupId));
      error != ERROR_ok)
    return error;
  // Placed after the rights checks, so an invoker without them gets the refusal and does not learn
  // that this is the default group.
  if (groupId == m_Server.permissionManager().defaultServerGroup()) return ERROR_access_to_default_group_is_forbidden;
  PermissionManager::MemberList members;
  if (const ResultCode error = m_Server.permissionManager().getServerGroupClients(groupId, members); error != ERROR_ok)
    return error;

  CommandBuilder reply;
  if (!invoker.isQuery) {
    reply.addToken("notifyservergroupclientlist");
    reply.addUInt64("sgid", groupId);
  }
  bool first = true;
  // The store key is kept beside the database id because the database lookup below needs both.
  for (const auto& [storeKey, databaseId] : members) {
    if (!first) reply.nextRecord();
    first = false;
    reply.addUInt64("cldbid", databaseId);
    // Without names the record ends at the database id, and neither the cache nor the database is
    // asked.
    if (!withNames) continue;
    std::string nickname;
    std::string uniqueId;
    // The cache answers first. A missing tree is given the code of a cache miss, which leads to
    // the database as well.
    ResultCode found = m_Server.chanClients() != nullptr
                           ? m_Server.chanClients()->clientIDCache().getByDatabaseID(databaseId, nickname, uniqueId)
                           : ERROR_invalid_clientid;
    // Only this code means a miss; any other error from the cache goes past this block and is
    // returned below.
    if (found == ERROR_invalid_clientid) {
      StoredClientById stored;
      found = dbGetClientById(storeKey, databaseId, stored);
      // A member without a stored client ends the whole list, with the code for an unknown client
      // in place of the database's own.
      if (found == ERROR_database_empty_result_set) return ERROR_invalid_clientid;
      nickname = stored.nickname;
      uniqueId = stored.uniqueId;
    }
    if (found != ERROR_ok) return found;
    reply.addKeyValue("client_nickname", nickname, true);
    reply.addKeyValue("client_unique_identifier", uniqueId, true);
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
