// A deleted icon file leaves nothing pointing at it: the server's own icon,
// the i_icon_id settings of clients, groups and channels, and the icon
// properties of online clients and channels that mirrored them.

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/files/server_files.h"
#include "server/database/property_rows.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "VirtualServer";

// The id after the first "_" of an icon's file name ("/icon_123"); 0 when
// there is none or it is no number.
uint32_t iconIdOfFileName(const std::string& fileName) {
  const std::size_t separator = fileName.find('_');
  if (separator == std::string::npos) return 0;
  const char* first = fileName.data() + separator + 1;
  const char* last = fileName.data() + fileName.size();
  uint32_t id = 0;
  const auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc() || end != last) return 0;
  return id;
}

}  // namespace

void ServerFiles::removeDeletedIconReferences(const std::string& fileName) {
  using namespace server_prop;
  const uint32_t iconId = iconIdOfFileName(fileName);
  if (iconId == 0) return;
  VirtualServer::ServerLock lock(m_Server);
  if (m_Server.getVariableAsUInt64(virtualserver_icon_id) == iconId) {
    // Stored first: a server whose icon can't be taken off in the database
    // keeps showing it (the file is gone either way).
    const Variables& current = m_Server;
    Variables stored(current);
    stored.setVariableAsUInt64(virtualserver_icon_id, 0);
    if (const ResultCode saved =
            saveVariablesToDatabase(stored, PropertyTable::server, m_Server.getServerID(), m_Server.getServerID());
        saved.ok()) {
      m_Server.setVariableAsUInt64(virtualserver_icon_id, 0);
    } else {
      logMessage(std::string("unable to take the deleted icon off the server: ") + saved.message(), LOG_ERROR,
                 "VirtualServer", m_Server.getServerID());
    }
  }
  // Icon ids are unsigned; a setting holds the same 32 bits as a signed value.
  const auto settingValue = static_cast<int32_t>(iconId);
  const auto iconPermission = storedIdOf(PermissionId::i_icon_id);
  ChanClients* tree = m_Server.chanClients();
  PermissionManager& permissions = m_Server.permissionManager();

  std::set<uint64_t> databaseIds;
  permissions.removeIconIds(databaseIds, settingValue);
  if (tree != nullptr) {
    for (uint64_t databaseId : databaseIds) {
      std::vector<uint16_t> online;
      tree->getClientIDsByDatabaseID(databaseId, online);
      for (uint16_t id : online) {
        Client* client = tree->getClient(id);
        if (client == nullptr) continue;
        client->setVariableAsUInt64(client_prop::client_icon_id, 0);
        client->updateListEntry();
        m_Server.markClientChanged(id);
      }
    }
  }

  std::map<uint64_t, std::string> groups;
  permissions.listServerGroups(groups);
  for (const auto& [groupId, name] : groups) {
    if (permissions.getServerGroupPermission(groupId, static_cast<uint32_t>(iconPermission)) != settingValue) continue;
    if (const ResultCode error = permissions.serverGroupDelPerm(groupId, iconPermission); error != ERROR_ok)
      logMessage(
          "removing i_icon_id from sgid: " + std::to_string(groupId) + " failed with error: " + getErrorMessage(error),
          LOG_ERROR, kLogChannel, m_Server.getServerID());
  }
  groups.clear();
  permissions.listChannelGroups(groups);
  for (const auto& [groupId, name] : groups) {
    if (permissions.getChannelGroupPermission(groupId, static_cast<uint32_t>(iconPermission)) != settingValue) continue;
    if (const ResultCode error = permissions.channelGroupDelPerm(groupId, iconPermission); error != ERROR_ok)
      logMessage(
          "removing i_icon_id from cgid: " + std::to_string(groupId) + " failed with error: " + getErrorMessage(error),
          LOG_ERROR, kLogChannel, m_Server.getServerID());
  }

  if (tree == nullptr) return;
  std::vector<uint64_t> channelIds;
  tree->getChannelIDList(channelIds);
  for (uint64_t channelId : channelIds) {
    Channel* channel = tree->getChannel(channelId);
    if (channel == nullptr || channel->getVariableAsUInt64(channel_prop::channel_icon_id) != iconId) continue;
    channel->setVariableAsUInt64(channel_prop::channel_icon_id, 0);
    m_Server.markChannelChanged(channelId);
    if (const ResultCode error = permissions.channelPerms().delChannelPerm(channelId, iconPermission);
        error != ERROR_ok)
      logMessage(
          "removing i_icon_id from cid: " + std::to_string(channelId) + " failed with error: " + getErrorMessage(error),
          LOG_ERROR, kLogChannel, m_Server.getServerID());
  }
}
