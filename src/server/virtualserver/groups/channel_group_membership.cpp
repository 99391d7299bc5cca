// A client's channel group in one channel: setclientchannelgroup and the
// server's own changes (group deletion, query `use`, privilege keys,
// recalculation), how a change reaches the client's online connections, and
// channelgroupclientlist.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Gives a client database id a channel group in one channel, brings its online connections in line
// with that, and lists the stored memberships. A change is checked and written by
// setClientChannelGroup, which then passes the group to show to applyClientChannelGroup for the
// connections, the notifications and the log. The entry has to be stored first, because the apply
// step asks the permission operations again which channel the group now comes from. The entry
// points take the re-entrant ServerLock, so setting can call applying while it already holds it.
constexpr const char* kLogChannel = "VirtualServer";

}  // namespace

// Walks from the client's channel up through its parents. Each channel is compared with the
// changed one before its inheritance flag is read, so a change made in the very channel that ends
// inheritance still reaches the clients there and below. With channels 1 > 5 > 9 and the flag on
// 5, a client in 9 is reached by a change in 5, but not by one in 1.
bool GroupOperations::channelGroupChangeReaches(const Channel* clientChannel, uint64_t changedChannelId) {
  const int32_t inheritanceEnd = storedIdOf(PermissionId::b_channel_group_inheritance_end);
  for (const Channel* channel = clientChannel; channel != nullptr; channel = channel->getParentChannel()) {
    if (channel->getChannelID() == changedChannelId) return true;
    // A channel that ends inheritance keeps the change above it away from
    // the clients at and below it.
    if (m_Server.permissionManager().getChannelPermission(channel->getChannelID(), inheritanceEnd) != 0) return false;
  }
  // The root was passed without a match, or the client has no channel at all.
  return false;
}

// The needed values come from the two groups, the powers from the invoker's permissions in the
// target channel. Removal is checked first, so an invoker lacking both powers is refused with the
// remove power.
ResultCode GroupOperations::checkChannelGroupMemberPowers(const ClientPlace& invoker, uint64_t channelId,
                                                          uint64_t currentGroup, uint64_t newGroup) {
  const struct {
    PermissionId power;
    PermissionId needed;
    uint64_t group;
  } steps[] = {
      {PermissionId::i_group_member_remove_power, PermissionId::i_group_needed_member_remove_power, currentGroup},
      {PermissionId::i_group_member_add_power, PermissionId::i_group_needed_member_add_power, newGroup},
  };
  for (const auto& step : steps) {
    const int32_t needed = m_Server.permissionManager().getChannelGroupPermission(step.group, storedIdOf(step.needed));
    const int32_t power = m_Server.gatePermission(invoker, channelId, step.power);
    // A power of 0 is refused even when the group needs 0. Otherwise equality is enough: against a
    // needed 50, a power of 50 passes and 49 does not.
    if (power == 0 || power < needed) return refusal(step.power);
  }
  return ERROR_ok;
}

// Every check comes before the write, so a refused call leaves the stored entry and the online
// clients as they were.
ResultCode GroupOperations::setClientChannelGroup(uint16_t invokerId, uint64_t channelGroupId, uint64_t channelId,
                                                  uint64_t clientDatabaseId, ChannelGroupSetOptions options) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  // For invoker 0 the place stays unfilled; it is read only in the client branch below.
  if (invokerId != 0 && !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  // Has to precede the power check, which reads the invoker's permissions in this channel.
  if (tree == nullptr || tree->getChannel(channelId) == nullptr) return ERROR_invalid_channelid;
  if (invokerId != 0) {
    m_Server.touchClient(invokerId);
    // The pair is (channel the group comes from, group). Read before the write, so that the remove
    // power is measured against the group being replaced.
    const uint64_t currentGroup = m_Server.permissions().getClientChannelGroup(channelId, clientDatabaseId).second;
    const ResultCode refused = checkChannelGroupMemberPowers(invoker, channelId, currentGroup, channelGroupId);
    if (refused != ERROR_ok) return refused;
  }

  // True only for the server without storeForServer: invoker 0 with default options removes the
  // entry, while a client invoker stores one whatever the options say.
  const bool inherited = invokerId == 0 && !options.storeForServer;
  const ResultCode stored =
      m_Server.permissionManager().channelGroupSetClient(channelGroupId, channelId, clientDatabaseId, inherited);
  if (stored != ERROR_ok) return stored;

  // The requested id is shown as it is, unless it is the default group. Then the id is resolved
  // again after the write: if the default is 8 and the channel now resolves to 5, clients are
  // shown 5.
  uint64_t shownGroup = channelGroupId;
  if (channelGroupId == m_Server.getVariableAsUInt64(server_prop::virtualserver_default_channel_group)) {
    // The clients see the group they now inherit.
    shownGroup = m_Server.permissions().getClientChannelGroup(channelId, clientDatabaseId).second;
  }
  if (options.notify) m_Server.permissions().updateHintsForDatabaseId(clientDatabaseId);
  return applyClientChannelGroup(invokerId, clientDatabaseId, channelId, shownGroup, options.notify);
}

// Stores no membership itself; it expects the entry to be written already and only carries the
// result to the connections. Without `notify` the properties still change, but no notification is
// sent and no permissions are recalculated.
ResultCode GroupOperations::applyClientChannelGroup(uint16_t invokerId, uint64_t clientDatabaseId, uint64_t channelId,
                                                    uint64_t channelGroupId, bool notify) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId != 0 && !m_Server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_ok;

  // Changes made by the server itself (invoker 0) get no membership line in the log.
  const bool logChange = invokerId != 0 && m_Server.getVariableAsBool(server_prop::virtualserver_log_permissions);
  const std::string groupText = "'" + m_Server.permissionManager().getChannelGroupName(channelGroupId) +
                                "'(id:" + std::to_string(channelGroupId) + ")";
  std::string invokerFields;
  if (notify) {
    m_Server.addInvokerFields(invokerFields, invokerId,
                              invokerId == 0 ? std::string("Server") : m_Server.clientNickname(invokerId));
  }

  // The identity's voice clients and ServerQuery sessions alike.
  const std::vector<uint16_t> clientIds = m_Server.clientIdsOfIdentity(clientDatabaseId);
  // Decides after the loop whether the change still needs its own log line and whether permissions
  // are recalculated.
  bool reachedAny = false;
  for (uint16_t id : clientIds) {
    ClientPlace client;
    if (!m_Server.findClientPlace(id, client) || client.properties == nullptr) continue;
    // A connection without a tree entry is looked up by its channel id. A null channel ends in the
    // reach check below, which answers false for it.
    Channel* channel = client.tree != nullptr ? client.tree->getChannel() : tree->getChannel(client.channelId);
    if (!channelGroupChangeReaches(channel, channelId)) continue;
    reachedAny = true;
    const uint64_t currentChannelId = channel != nullptr ? channel->getChannelID() : 0;
    // Resolved from the channel the client is in, not the changed one: a client in 9 whose group
    // comes from channel 1 is reported with cid 9 and cgi 1.
    const uint64_t sourceChannelId =
        m_Server.permissions().getClientChannelGroup(currentChannelId, clientDatabaseId).first;
    if (logChange) {
      logMessage("client " + m_Server.clientLogName(id) + " was added to channelgroup " + groupText + " by client " +
                     m_Server.clientLogName(invokerId) + " in channel " + m_Server.getChannelName(sourceChannelId),
                 LOG_INFO, kLogChannel, m_Server.getServerID());
    }

    // Built anew for each connection, since the client id, its channel and the source channel can
    // differ between them.
    CommandBuilder changed("notifyclientchannelgroupchanged");
    if (notify) {
      changed.addToken(invokerFields);
      changed.addUInt64("cgid", channelGroupId);
      changed.addUInt64("cid", currentChannelId);
      changed.addUShort("clid", id);
      changed.addUInt64("cgi", sourceChannelId);
    }
    // Set before the subscribers are told, and also without `notify`.
    client.properties->setVariableAsUInt64(client_prop::client_channel_group_id, channelGroupId);
    client.properties->setVariableAsUInt64(client_prop::client_channel_group_inherited_channel_id, sourceChannelId);
    if (client.tree != nullptr) client.tree->updateListEntry();
    m_Server.markClientChanged(id);

    if (!notify || channel == nullptr) continue;
    std::vector<uint16_t> subscribers;
    channel->getSubscriberIDs(subscribers);
    for (uint16_t subscriber : subscribers) {
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(changed, subscriber), NOTIFY_VOICE_ONLY,
                                   currentChannelId);
    }
  }

  // No connection was reached: the identity is offline, or online only where the change doesn't
  // apply. The loop logs per reached connection, so the change would otherwise go unlogged.
  if (!reachedAny && invokerId != 0 && logChange) {
    std::string nickname;
    std::string uniqueId;
    // Only for the log line: a client the cache can't name is logged without a name.
    tree->clientIDCache().getByDatabaseID(clientDatabaseId, nickname, uniqueId).ignore();
    // There is no connection to take a channel from, so the source is resolved from the changed
    // channel.
    const uint64_t sourceChannelId = m_Server.permissions().getClientChannelGroup(channelId, clientDatabaseId).first;
    logMessage("client '" + nickname + "'(id:" + std::to_string(clientDatabaseId) + ") was added to channelgroup " +
                   groupText + " by client " + m_Server.clientLogName(invokerId) + " in channel " +
                   m_Server.getChannelName(sourceChannelId),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  // The new group changes what the reached connections may do.
  // ERROR_invalid_clientid only, and the reached connections are online.
  if (notify && reachedAny) m_Server.permissions().updateClientPermissions(clientDatabaseId, true).ignore();
  return ERROR_ok;
}

// Collects the matching rows from every listed group's members first and answers only when there
// is at least one, so an empty result is an error and not an empty reply.
ResultCode GroupOperations::channelGroupClientList(uint16_t invokerId, uint64_t channelId, uint64_t channelGroupId,
                                                   uint64_t clientDatabaseId) {
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  // Invoker 0 is turned away here because the rows are sent to the invoker.
  if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  m_Server.touchClient(invokerId);
  // Checked in the invoker's own channel, not in the channel asked about.
  if (m_Server.gatePermission(invoker, invoker.channelId, PermissionId::b_virtualserver_channelgroup_client_list) ==
      0) {
    return refusal(PermissionId::b_virtualserver_channelgroup_client_list);
  }

  // (channel, database id) -> group, by channel so a channel's rows stay together.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> rows;
  std::map<uint64_t, std::string> groups;
  m_Server.permissionManager().channelGroups().listGroups(groups);
  bool channelHasEntries = false;
  for (const auto& [gid, name] : groups) {
    PermissionManager::MemberList members;
    // A group whose members can't be read is left out; the rest of the list is still sent.
    if (m_Server.permissionManager().channelGroups().getMembers(gid, members) != ERROR_ok) continue;
    for (const auto& [memberChannel, memberDatabaseId] : members) {
      if (channelId != 0 && memberChannel != channelId) continue;
      channelHasEntries = true;
      if (clientDatabaseId != 0 && memberDatabaseId != clientDatabaseId) continue;
      if (channelGroupId != 0 && gid != channelGroupId) continue;
      // The map orders by channel, then database id: (7, 1), (5, 9) and (5, 2) are sent as (5, 2),
      // (5, 9), (7, 1).
      rows[{memberChannel, memberDatabaseId}] = gid;
    }
  }
  if (channelId != 0 && !channelHasEntries) return ERROR_database_empty_result_set;
  if (rows.empty()) return ERROR_database_empty_result_set;

  const bool voiceInvoker = !invoker.isQuery;
  CommandBuilder reply(voiceInvoker ? "notifychannelgroupclientlist" : "");
  bool first = true;
  for (const auto& [key, gid] : rows) {
    // Separates records only between rows, so the reply neither starts nor ends with an empty one.
    if (!first) reply.nextRecord();
    first = false;
    reply.addUInt64("cid", key.first);
    reply.addUInt64("cldbid", key.second);
    reply.addUInt64("cgid", gid);
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
