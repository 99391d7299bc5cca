#include "server/commands/query_client_registration.h"

#include <algorithm>
#include <limits>
#include <set>

#include "common/command_builder.h"
#include "common/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver_kl3.h"

namespace {

constexpr uint16_t kQueryClientType = 1;
constexpr uint16_t kReasonServerQueryLeft = 8;

// Sends one notification to every other client; ServerQuery receivers get
// it only when registered for server events.
void announceToOthers(VirtualServer& server, const CommandBuilder& notify, uint16_t exceptClientId,
                      uint64_t channelId) {
  std::vector<uint16_t> receivers;
  {
    VirtualServerBase::ServerLock lock(server);
    receivers = server.onlineClientIds();
  }
  for (uint16_t id : receivers)
    if (id != exceptClientId)
      server.sendCommandToClient(VirtualServerBase::makeCommandPacket(notify, id), NOTIFY_SERVER, channelId);
}

}  // namespace

std::string makeUniqueNickname(VirtualServer& server, const std::string& nickname) {
  VirtualServerBase::ServerLock lock(server);
  std::set<std::string> names;
  for (uint16_t id : server.onlineClientIds()) names.insert(server.getClient(id)->nickname);
  auto taken = [&names](const std::string& name) { return names.count(name) != 0; };
  if (!taken(nickname)) return nickname;
  for (uint32_t n = 1;; ++n) {
    std::string candidate = nickname + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

uint32_t registerQueryClient(VirtualServer& server, const QueryClientRequest& request, uint16_t& clientId) {
  CommandBuilder notify;
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    uint32_t queryClients = 0;
    uint32_t freeId = 1;  // the lowest id no client holds
    for (uint16_t id : server.onlineClientIds()) {
      if (server.getClient(id)->isQuery) ++queryClients;
      if (id == freeId) ++freeId;
    }
    const uint64_t limit = std::max<uint64_t>(1, server.getVariableAsUInt64(server_prop::virtualserver_maxclients));
    if (queryClients >= limit && !(request.adminLogin && request.soleAdminConnection))
      return ERROR_server_maxclient_reached;
    if (freeId > std::numeric_limits<uint16_t>::max()) return ERROR_max_clients_protocol_limit_reached;

    VirtualServerBase::OnlineClient client(request.databaseId, request.uniqueId, channelId, true);
    // Taken again under this lock: another session may have entered with the
    // same name since the caller chose it.
    client.nickname = makeUniqueNickname(server, request.nickname);
    client.transmission = request.transmission;
    clientId = static_cast<uint16_t>(freeId);
    server.addClient(clientId, std::move(client));

    CommandBuilder line;
    line.addUShort("clid", clientId);
    line.addUInt64("client_database_id", request.databaseId);
    line.addKeyValue("client_nickname", server.getClient(clientId)->nickname, true);
    line.addUShort("client_type", kQueryClientType);
    line.addKeyValue("client_unique_identifier", request.uniqueId, true);
    VirtualServerBase::buildClientEnterView(notify, 0, channelId, 0, "", line.str());
  }
  announceToOthers(server, notify, clientId, channelId);
  return ERROR_ok;
}

uint32_t unregisterExternalClient(VirtualServer& server, uint16_t clientId, std::string_view reasonText) {
  CommandBuilder notify;
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    const VirtualServerBase::OnlineClient* client = server.getClient(clientId);
    if (client == nullptr) return ERROR_invalid_clientid;
    channelId = client->channelId;
    server.unregisterServerNotify(clientId, true);
    server.removeClient(clientId);
    notify.addToken("notifyclientleftview");
    notify.addUInt64("cfid", channelId);
    notify.addUInt64("ctid", 0);
    notify.addUShort("reasonid", kReasonServerQueryLeft);
    notify.addToken(reasonText);
    notify.addUShort("clid", clientId);
  }
  announceToOthers(server, notify, clientId, channelId);
  return ERROR_ok;
}
