// What a joining client is told about the groups, and what an applied edit
// of the server's settings changes beyond its properties: the anti-flood
// counters and the online clients of a new default group.

#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/perm_group_mgr.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/settings/server_settings.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

using namespace server_prop;

constexpr const char* kLogChannel = "VirtualServer";

}  // namespace

// Compares the edit with the defaults held by the permission manager, which must still be the old
// ones. It therefore has to run before applyServerSettings, whose setDefaultGroups call would make
// the new group look like the present default and the change would be skipped.
ResultCode ServerSettings::storeNewDefaultGroups(const Variables& set) {
  VirtualServer::ServerLock lock(m_Server);
  PermissionManager& permissions = m_Server.permissionManager();
  // Voice clients and ServerQuery sessions alike keep their membership.
  std::set<uint64_t> online;
  // Collects database ids, not client ids, so two connections of one identity give one entry. An
  // id that no longer resolves is left out.
  for (uint16_t id : m_Server.allClientIds()) {
    ClientPlace client;
    if (m_Server.findClientPlace(id, client)) online.insert(client.databaseId);
  }
  const int32_t permanentId = storedIdOf(PermissionId::b_group_is_permanent);
  // A default group's members are not stored: the group stops being
  // permanent and only the online clients keep their membership in memory.
  if (set.isVariableChanged(virtualserver_default_server_group)) {
    const uint64_t group = set.getVariableAsUInt64(virtualserver_default_server_group);
    // Work is needed only for a group that is not yet the default and is still permanent. With
    // default 8, an edit to a permanent group 10 goes on, while an edit to 8, or to a group
    // without the permission, does nothing.
    if (group != permissions.defaultServerGroup() && permissions.serverGroupHasPerm(group, permanentId)) {
      // The first argument chooses the kind of group: true for a server group, false for a channel
      // group as below. An error ends the method at once, so the caller can give up its
      // transaction.
      if (const ResultCode code = permissions.setGroupPermanence(true, group, std::nullopt, online); code.failed())
        return code;
    }
  }
  if (set.isVariableChanged(virtualserver_default_channel_group)) {
    const uint64_t group = set.getVariableAsUInt64(virtualserver_default_channel_group);
    // The same test as for the server group, against the channel group default. The default
    // channel admin group has no such step.
    if (group != permissions.defaultChannelGroup() && permissions.channelGroupHasPerm(group, permanentId)) {
      if (const ResultCode code = permissions.setGroupPermanence(false, group, std::nullopt, online); code.failed())
        return code;
    }
  }
  return ERROR_ok;
}

void ServerSettings::sendGroupLists(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  // A client gone meanwhile needs no lists.
  m_Server.groups().notifyChannelGroupList(clientId).ignore();
  // Each result is ignored on its own, so a failed list does not keep the later steps from
  // running.
  m_Server.groups().notifyServerGroupList(clientId).ignore();
  m_Server.permissions().sendNeededPermissions(clientId).ignore();
  ChanClients* tree = m_Server.chanClients();
  // The tree holds voice clients, so a ServerQuery session usually ends up without a channel here,
  // as does a client that has left.
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  const Channel* channel = client != nullptr ? client->getChannel() : nullptr;
  // Runs after the client's own lists and permissions were sent. Channel 0 stands for no tree, no
  // such client or a client in no channel.
  m_Server.channels().updateForcedSilence(channel != nullptr ? channel->getChannelID() : 0);
}

// The set only tells which properties changed; the new values are read from the server, so the
// edit must have reached the server's properties before this runs. The old default channel group
// is by then known only to the permission manager.
void ServerSettings::applyServerSettings(uint16_t invokerId, const Variables& changed) {
  VirtualServer::ServerLock lock(m_Server);
  // Whichever of the four values changed, the counters are reconfigured once.
  if (changed.isVariableChanged(virtualserver_antiflood_points_tick_reduce) ||
      changed.isVariableChanged(virtualserver_antiflood_points_needed_command_block) ||
      changed.isVariableChanged(virtualserver_antiflood_points_needed_ip_block) ||
      changed.isVariableChanged(virtualserver_antiflood_points_needed_plugin_block)) {
    m_Server.applyAntiFloodSettings();
  }
  const bool serverGroupChanged = changed.isVariableChanged(virtualserver_default_server_group);
  const bool channelGroupChanged = changed.isVariableChanged(virtualserver_default_channel_group);
  const bool adminGroupChanged = changed.isVariableChanged(virtualserver_default_channel_admin_group);
  // Placed after the anti-flood step, so an edit of those values alone still takes effect.
  if (!serverGroupChanged && !channelGroupChanged && !adminGroupChanged) return;

  // Voice clients and ServerQuery sessions alike.
  const std::vector<uint16_t> clientIds = m_Server.allClientIds();

  PermissionManager& permissions = m_Server.permissionManager();
  // Must be read before setDefaultGroups: afterwards the manager would return the new group, and
  // the members of the old one could not be told apart.
  const uint64_t oldChannelGroup = permissions.defaultChannelGroup();
  // Read even if only another default changed, because setDefaultGroups takes all three; an
  // unchanged one is handed over with its present value.
  const uint64_t newServerGroup = m_Server.getVariableAsUInt64(virtualserver_default_server_group);
  const uint64_t newChannelGroup = m_Server.getVariableAsUInt64(virtualserver_default_channel_group);
  // The new default groups lost their permanence with the edit's storing.
  permissions.setDefaultGroups(newServerGroup, newChannelGroup,
                               m_Server.getVariableAsUInt64(virtualserver_default_channel_admin_group));

  const bool logPermissions = m_Server.getVariableAsBool(virtualserver_log_permissions);
  const std::string invoker = m_Server.clientLogName(invokerId);
  if (channelGroupChanged) {
    // The flag is false for the channel groups and true for the server groups.
    m_Server.groups().broadcastGroupList(false);
    const std::string update = "client_channel_group_id=" + std::to_string(newChannelGroup);
    for (uint16_t id : clientIds) {
      ClientPlace client;
      // With old default 8 and new default 12, a client in 8 moves to 12 and a client in 5 stays
      // there. The null test comes first because a bare table entry has no properties to read.
      if (!m_Server.findClientPlace(id, client) || client.properties == nullptr ||
          client.properties->getVariableAsUInt64(client_prop::client_channel_group_id) != oldChannelGroup)
        continue;
      // A failed update does not end the loop: it is logged, the client's rights are refreshed all
      // the same, and the next client follows.
      if (const ResultCode error = m_Server.clients().clientUpdate(id, update, true); error != ERROR_ok) {
        logMessage(std::string("unable to update client CLIENT_CHANNEL_GROUP_ID error: ") + getErrorMessageText(error),
                   LOG_ERROR, kLogChannel, m_Server.getServerID());
      }
      // Found above, under the lock; a refused update is logged inside.
      m_Server.permissions().refreshClientRights(id, true).ignore();
    }
    // One line for the whole edit, not one for each client moved.
    if (logPermissions) {
      logMessage("client " + invoker + " changed default channelgroup to '" +
                     permissions.getChannelGroupName(newChannelGroup) + "'(id:" + std::to_string(newChannelGroup) + ")",
                 LOG_INFO, kLogChannel, m_Server.getServerID());
    }
  }
  if (serverGroupChanged) {
    m_Server.groups().broadcastGroupList(true);
    // The whole set is compared. With new default 10, a client whose groups are {10} is refreshed,
    // while one with {6, 10} is passed over. The question is asked after setDefaultGroups, when
    // the manager already has the new default.
    const std::set<uint64_t> onlyDefault = {newServerGroup};
    for (uint16_t id : clientIds) {
      ClientPlace client;
      if (!m_Server.findClientPlace(id, client) || permissions.getClientServerGroups(client.databaseId) != onlyDefault)
        continue;
      // Found above, under the lock; a refused update is logged inside.
      m_Server.permissions().refreshClientRights(id, true).ignore();
    }
    if (logPermissions) {
      logMessage("client " + invoker + " changed default servergroup to '" +
                     permissions.getServerGroupName(newServerGroup) + "'(id:" + std::to_string(newServerGroup) + ")",
                 LOG_INFO, kLogChannel, m_Server.getServerID());
    }
  }
  // No client is moved for this default; it was set together with the other two above, and only
  // the log line remains.
  if (adminGroupChanged && logPermissions) {
    const uint64_t adminGroup = m_Server.getVariableAsUInt64(virtualserver_default_channel_admin_group);
    logMessage("client " + invoker + " changed default admin channelgroup to '" +
                   permissions.getChannelGroupName(adminGroup) + "'(id:" + std::to_string(adminGroup) + ")",
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
}
