// Who the invoker of a command is and what it may do.

#include "common/ids/error_codes.h"

#include "common/packet/incoming_packet.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/virtualserver_kl3.h"

uint64_t ServerParser::getInstanceClientDbId(const IncomingPacket& packet, const TransmissionReceiveBase& receive) {
  std::shared_lock<std::shared_mutex> lock(sessionLock);
  auto it = queryLogins.find({&receive, packet.m_ConnectionId});
  return it == queryLogins.end() ? 0 : it->second.clientDatabaseId;
}

uint64_t ServerParser::getInvokerDbId(const IncomingPacket& packet, const TransmissionReceiveBase& receive,
                                      uint64_t serverId) {
  if (serverId == 0) return getInstanceClientDbId(packet, receive);
  std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId);
  if (!server) return 0;
  VirtualServerBase::ServerLock lock(*server);
  const VirtualServerBase::OnlineClient* client = server->getClient(packet.getClientId());
  return client == nullptr ? 0 : client->databaseId;
}

int32_t ServerParser::invokerPermission(VirtualServer* server, const IncomingPacket& packet,
                                        const TransmissionReceiveBase& receive, uint32_t permissionId,
                                        std::optional<uint64_t> channelId) {
  const uint64_t instanceDbId = getInstanceClientDbId(packet, receive);
  return clientPermissionValue(packet.getClientId(), instanceDbId, server, permissionId, channelId);
}

int32_t ServerParser::clientPermissionValue(uint16_t clientId, uint64_t instanceClientDbId, VirtualServer* server,
                                            uint32_t permissionId, std::optional<uint64_t> channelId) {
  int32_t value = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(instancePermissionLock);
    if (instanceClientDbId != 0) {
      value = m_InstancePermissions->resolvePermission(instanceClientDbId, std::nullopt, permissionId, nullptr, 0);
    } else {
      // A query session that has not logged in acts as the guest group.
      value = m_InstancePermissions->getServerGroupPermission(m_GuestQueryGroup, permissionId);
    }
  }
  if (server == nullptr) return value;
  VirtualServerBase::ServerLock lock(*server);
  const VirtualServerBase::OnlineClient* client = server->getClient(clientId);
  if (client == nullptr || client->databaseId == 0) return value;
  return server->permissionManager().resolvePermission(client->databaseId, channelId.value_or(client->channelId),
                                                       permissionId, nullptr, value);
}

uint32_t checkInvokerClientId(VirtualServer* server, const IncomingPacket& packet) {
  if (server == nullptr) return ERROR_ok;
  VirtualServerBase::ServerLock lock(*server);
  return server->getClient(packet.getClientId()) == nullptr ? ERROR_invalid_clientid : ERROR_ok;
}
