/*
 * Holds the server's flood check for client commands and the rules for which ServerQuery clients
 * hear a notification. Flood settings flow from the server properties into the counters, which
 * checkCommandFlood then charges per command. Notifications are decided from the registration
 * lists, either for one client or as a list of all registered ones. The flood and registration
 * methods take the ServerLock themselves.
 */
#include <algorithm>

#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "server/host/server_status.h"
#include "server/integrations/integration_manager.h"
#include "server/virtualserver/integrations/server_integration_host.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/shared/client_place.h"

void VirtualServer::applyAntiFloodSettings() {
  ServerLock lock(*this);
  // The four values are told apart by position only, so their order has to match configure.
  m_AntiFlood->configure(getVariableAsInt(server_prop::virtualserver_antiflood_points_tick_reduce),
                         getVariableAsInt(server_prop::virtualserver_antiflood_points_needed_command_block),
                         getVariableAsInt(server_prop::virtualserver_antiflood_points_needed_ip_block),
                         getVariableAsInt(server_prop::virtualserver_antiflood_points_needed_plugin_block));
}

// The exemptions are tested before addPoints, so exempt clients collect no points. The counters
// are keyed by unique id, not client id, and the ignore permission is resolved in the client's
// current channel. A wait is worked out only when addPoints returns true.
int64_t VirtualServer::checkCommandFlood(uint16_t clientId, FloodCost cost) {
  if (cost.cost == 0) return 0;
  constexpr uint32_t ignoreAntiFlood = idOf(PermissionId::b_client_ignore_antiflood);
  ServerLock lock(*this);
  ClientPlace client;
  if (!findClientPlace(clientId, client) || client.isQuery) return 0;
  if (permissions().resolveClientPermission(client.databaseId, client.channelId, ignoreAntiFlood) != 0) return 0;
  if (!m_AntiFlood->addPoints(client.uniqueId, cost)) return 0;
  const double points = m_AntiFlood->storedPoints(client.uniqueId, cost.category);
  return m_AntiFlood->waitMilliseconds(points, cost.category, cost.cost);
}

void VirtualServer::markDeployRunning() { setServerStatus(getServerID(), SERVER_STATUS_DEPLOY_RUNNING); }

void VirtualServer::wantsServerNotify(const OnlineClient& client, bool& veto, uint32_t notifyKind, uint64_t channelId) {
  if (!client.isQuery) return;
  // For voice clients `veto` keeps the caller's value; here it is overwritten either way. The
  // caller already holds the server mutex and the lookup locks again, so this relies on a
  // re-entrant ServerLock.
  veto = notifyKind != NOTIFY_REPLY && !hasServerNotifyRegistration(notifyKind, client.clientId, channelId);
}

bool VirtualServer::hasServerNotifyRegistration(uint32_t notifyKind, uint16_t clientId, uint64_t channelId) {
  ServerLock lock(*this);
  // Guards the list access below, which takes the kind as its index.
  if (notifyKind >= kNotifyListCount) return false;
  const bool anyEntry =
      notifyKind == NOTIFY_TEXT_PRIVATE || notifyKind == NOTIFY_TEXT_CHANNEL || notifyKind == NOTIFY_TEXT_SERVER;
  for (const NotifyRegistration& entry : notifyRegistrations(notifyKind)) {
    if (entry.clientId != clientId) continue;
    // Target 0 matches every channel. An entry for channel 12 does not match a notice about
    // channel 15, but the loop goes on, as the client may have another entry that does.
    if (anyEntry || entry.target == 0 || entry.target == channelId) return true;
  }
  return false;
}

std::vector<uint16_t> VirtualServer::notifyRegisteredClients(uint32_t notifyKind) {
  ServerLock lock(*this);
  std::vector<uint16_t> clients;
  if (notifyKind >= kNotifyListCount) return clients;
  for (const NotifyRegistration& entry : notifyRegistrations(notifyKind)) {
    // A client registered for channels 1 and 2 has two entries of the same kind and must be listed
    // once.
    if (std::find(clients.begin(), clients.end(), entry.clientId) == clients.end()) clients.push_back(entry.clientId);
  }
  return clients;
}

ResultCode VirtualServer::canViewChannelDescription(uint16_t clientId, uint64_t channelId) {
  return channels().canViewChannelDescription(clientId, channelId);
}
