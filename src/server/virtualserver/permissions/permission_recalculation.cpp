// Client and channel properties that mirror effective permissions (talk
// power, query view power, priority speaker, icon, channel group, server
// groups, a channel's needed talk power and icon) are computed again after a
// permission, group or membership change, and only the values that differ
// are stored and announced. refreshClientRights is the one step every such
// change of an online client goes through.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

constexpr const char* kLogChannel = "VirtualServer";

struct RecalculationIds {
  const uint32_t talkPower = idOf(PermissionId::i_client_talk_power);
  const uint32_t neededQueryViewPower = idOf(PermissionId::i_client_needed_serverquery_view_power);
  const uint32_t prioritySpeaker = idOf(PermissionId::b_client_is_priority_speaker);
  const uint32_t neededTalkPower = idOf(PermissionId::i_client_needed_talk_power);
  const uint32_t iconId = idOf(PermissionId::i_icon_id);
};

const RecalculationIds& recalculationIds() {
  static const RecalculationIds table;
  return table;
}

// A 32-bit permission value as a 64-bit property, widened with its sign.
uint64_t widened(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

}  // namespace

uint64_t PermissionOperations::clientIconId(uint64_t databaseId, uint64_t channelId) {
  int32_t icon = m_Server.permissionManager().getChannelClientIconId(databaseId, channelId);
  if (icon == 0) icon = m_Server.permissionManager().getClientIconId(databaseId);
  return widened(icon);
}

void PermissionOperations::appendRightsUpdate(const ClientPlace& client, CommandBuilder& text) {
  using namespace client_prop;
  const RecalculationIds& ids = recalculationIds();
  const Variables& shown = *client.properties;
  const uint64_t databaseId = client.databaseId;
  const uint64_t channelId = client.channelId;

  const int32_t power = resolveClientPermission(databaseId, channelId, ids.talkPower);
  if (power != shown.getVariableAsInt(client_talk_power)) {
    text.addInt("client_talk_power", power);
    // Enough power to speak: neither talker status nor a pending request is
    // needed any more.
    const ChanClients* tree = m_Server.chanClients();
    const Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
    if (channel != nullptr && power >= channel->getVariableAsInt(channel_prop::channel_needed_talk_power)) {
      if (!shown.getVariableAsString(client_talk_request_msg).empty())
        text.addKeyValue("client_talk_request_msg", "", false);
      if (shown.getVariableAsUInt64(client_talk_request) != 0) text.addUInt("client_talk_request", 0);
      if (shown.getVariableAsInt(client_is_talker) != 0) text.addInt("client_is_talker", 0);
    }
  }
  const int32_t viewPower = resolveClientPermission(databaseId, channelId, ids.neededQueryViewPower);
  if (viewPower != shown.getVariableAsInt(client_needed_serverquery_view_power))
    text.addInt("client_needed_serverquery_view_power", viewPower);
  const uint32_t prioritySpeaker = resolveClientPermission(databaseId, channelId, ids.prioritySpeaker) != 0 ? 1 : 0;
  if (prioritySpeaker != shown.getVariableAsUInt(client_is_priority_speaker))
    text.addUInt("client_is_priority_speaker", prioritySpeaker);
  const uint64_t icon = clientIconId(databaseId, channelId);
  if (icon != shown.getVariableAsUInt64(client_icon_id)) text.addUInt64("client_icon_id", icon);
  const auto [inheritedFrom, group] = getClientChannelGroup(channelId, databaseId);
  if (group != shown.getVariableAsUInt64(client_channel_group_id) ||
      inheritedFrom != shown.getVariableAsUInt64(client_channel_group_inherited_channel_id)) {
    text.addUInt64("client_channel_group_id", group);
    text.addUInt64("client_channel_group_inherited_channel_id", inheritedFrom);
  }
  const std::string groups = m_Server.permissionManager().getClientServerGroupText(databaseId);
  if (groups != shown.getVariableAsString(client_servergroups)) text.addKeyValue("client_servergroups", groups, true);
}

ResultCode PermissionOperations::refreshClientRights(uint16_t clientId, bool announce) {
  using namespace client_prop;
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace client;
  if (!m_Server.findClientPlace(clientId, client) || client.properties == nullptr) return ERROR_invalid_clientid;
  // A voice client is refreshed once it sits in a channel.
  if (client.tree != nullptr && client.tree->getChannel() == nullptr) return ERROR_ok;
  if (!announce) {
    // A client still joining shows its groups at once; what follows from
    // them is computed when it is shown (assignRightsProperties).
    Variables& shown = *client.properties;
    shown.setTextVariable(client_servergroups,
                          m_Server.permissionManager().getClientServerGroupText(client.databaseId));
    const auto [inheritedFrom, group] = getClientChannelGroup(client.channelId, client.databaseId);
    shown.setVariableAsUInt64(client_channel_group_id, group);
    shown.setVariableAsUInt64(client_channel_group_inherited_channel_id, inheritedFrom);
    if (client.tree != nullptr) client.tree->updateListEntry();
    m_Server.markClientChanged(clientId);
    return ERROR_ok;
  }
  // Only voice clients show needed permissions.
  // A voice client of the tree, under the lock: it is known.
  if (!client.isQuery) sendNeededPermissions(clientId).ignore();
  CommandBuilder text;
  appendRightsUpdate(client, text);
  if (client.tree != nullptr) client.tree->updateListEntry();
  m_Server.markClientChanged(clientId);
  if (text.size() == 0) return ERROR_ok;
  // Stores the values, rebuilds the list line and tells those who see it.
  const ResultCode error = m_Server.clients().clientUpdate(clientId, text.str(), true);
  if (error != ERROR_ok) {
    logMessage("updateClientPermissions error: " + getErrorMessage(error), LOG_ERROR, kLogChannel,
               m_Server.getServerID());
  }
  return error;
}

ResultCode PermissionOperations::refreshIdentityRights(uint64_t databaseId, bool announce) {
  VirtualServer::ServerLock lock(m_Server);
  const std::vector<uint16_t> ids = m_Server.clientIdsOfIdentity(databaseId);
  if (ids.empty()) return ERROR_invalid_clientid;
  // Each is online (under the lock); a refused update is logged inside.
  for (uint16_t id : ids) refreshClientRights(id, announce).ignore();
  return ERROR_ok;
}

void PermissionOperations::updateAllClientPermissions() {
  VirtualServer::ServerLock lock(m_Server);
  // Each is online (under the lock); a refused update is logged inside.
  for (uint16_t id : m_Server.allClientIds()) refreshClientRights(id, true).ignore();
}

ResultCode PermissionOperations::updateChannelPermissions(uint64_t channelId, uint16_t invokerId,
                                                          uint32_t permissionId) {
  const RecalculationIds& ids = recalculationIds();
  if (permissionId != ids.neededTalkPower && permissionId != ids.iconId) return ERROR_ok;
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  CommandBuilder changes;
  const int32_t neededTalkPower =
      m_Server.permissionManager().getChannelPermission(channelId, static_cast<int32_t>(ids.neededTalkPower));
  if (neededTalkPower != channel->getVariableAsInt(channel_prop::channel_needed_talk_power))
    changes.addInt("channel_needed_talk_power", neededTalkPower);
  const int32_t icon = m_Server.permissionManager().getChannelPermission(channelId, static_cast<int32_t>(ids.iconId));
  // Compared as the 32 bits the permission holds.
  if (static_cast<uint32_t>(icon) != static_cast<uint32_t>(channel->getVariableAsUInt64(channel_prop::channel_icon_id)))
    changes.addUInt64("channel_icon_id", widened(icon));
  if (changes.size() == 0) return ERROR_ok;
  // Run as the server, not as `invokerId`: the permission change was
  // allowed already, and the invoker's channel-edit rights must not keep the
  // channel's properties from following its permissions.
  static_cast<void>(invokerId);
  if (const ResultCode error = m_Server.channels().channelEdit(channelId, changes.str(), 0, {.allowIcon = true});
      error != ERROR_ok) {
    logMessage("updateChannelPermissions error: " + getErrorMessage(error), LOG_ERROR, kLogChannel,
               m_Server.getServerID());
  }
  return ERROR_ok;
}

void PermissionOperations::refreshClientChannelProperties(Client& client, uint64_t channelId) {
  using namespace client_prop;
  constexpr uint32_t useCommander = idOf(PermissionId::b_client_use_channel_commander);
  VirtualServer::ServerLock lock(m_Server);
  const uint16_t clientId = client.getClientID();
  const uint64_t databaseId = client.getDatabaseID();
  // Given by the server and not stored: the group it inherits there.
  const uint64_t group = getClientChannelGroup(channelId, databaseId).second;
  if (const ResultCode shown = m_Server.groups().setClientChannelGroup(0, group, channelId, databaseId); shown.failed())
    logMessage("unable to show the channel group of client " + std::to_string(clientId) +
                   " after its move: " + shown.message(),
               LOG_ERROR, kLogChannel, m_Server.getServerID());
  m_Server.markClientChanged(clientId);

  CommandBuilder text;
  const uint32_t prioritySpeaker =
      resolveClientPermission(databaseId, channelId, recalculationIds().prioritySpeaker) != 0 ? 1 : 0;
  if (prioritySpeaker != client.getVariableAsUInt(client_is_priority_speaker))
    text.addUInt("client_is_priority_speaker", prioritySpeaker);
  // A talk request or talker status was meant for the channel left.
  if (client.getVariableAsUInt64(client_talk_request) != 0) {
    text.addUInt("client_talk_request", 0);
    text.addKeyValue("client_talk_request_msg", "", false);
  }
  if (client.getVariableAsInt(client_is_talker) != 0) text.addInt("client_is_talker", 0);
  if (client.getVariableAsInt(client_is_channel_commander) != 0 &&
      resolveClientPermission(databaseId, channelId, useCommander) == 0)
    text.addInt("client_is_channel_commander", 0);
  if (text.size() == 0) return;
  if (const ResultCode updated = m_Server.clients().clientUpdate(clientId, text.str(), true); updated.failed())
    logMessage("unable to update client " + std::to_string(clientId) + " after its move: " + updated.message(),
               LOG_ERROR, kLogChannel, m_Server.getServerID());
}
