#include "server/commands/query_client_registration.h"

#include <algorithm>
#include <limits>
#include <set>

#include "common/chanclients/channel.h"
#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/database/client_statements.h"
#include "server/database/property_rows.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "lookup/country_lookup.h"
#include "server/commands/command_support.h"
#include "server/virtualserver/base/server_event_listeners.h"
#include "server/virtualserver/clients/query_client_list_line.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"

namespace {

// The identity of every session that is not logged in.
constexpr const char* kGuestUniqueId = "ServerQuery";
constexpr uint16_t kReasonServerQueryLeft = 8;

// A client id neither the table nor the channel tree uses; the tree's
// sequence is followed where there is one, so its voice clients never get
// an id a query client holds. 0 when none is left.
uint16_t takeClientId(VirtualServer& server) REQUIRES(server.serverMutex()) {
  ChanClients* tree = server.chanClients();
  if (tree != nullptr) {
    for (uint32_t tries = 0; tries < 65535; ++tries) {
      const uint16_t id = tree->getNextClientID();
      if (id == 0) return 0;
      if (server.getClient(id) == nullptr && tree->getClient(id) == nullptr) return id;
    }
    return 0;
  }
  uint32_t freeId = 1;  // the lowest id no client holds
  for (uint16_t id : server.onlineClientIds())
    if (id == freeId) ++freeId;
  return freeId > std::numeric_limits<uint16_t>::max() ? 0 : static_cast<uint16_t>(freeId);
}

// The voice clients that see the channel: those of the tree subscribed to
// it, and voice clients kept beside the tree. Caller holds the lock.
std::vector<uint16_t> voiceViewers(VirtualServer& server, uint64_t channelId, uint16_t exceptClientId)
    REQUIRES(server.serverMutex()) {
  std::vector<uint16_t> viewers;
  for (uint16_t id : server.onlineClientIds())
    if (id != exceptClientId && !server.getClient(id)->isQuery) viewers.push_back(id);
  if (ChanClients* tree = server.chanClients()) {
    if (Channel* channel = tree->getChannel(channelId)) {
      std::vector<uint16_t> subscribers;
      channel->getSubscriberIDs(subscribers);
      for (uint16_t id : subscribers)
        if (id != exceptClientId) viewers.push_back(id);
    }
  }
  return viewers;
}

// The line goes to the voice clients that see the channel and to the query
// clients registered for it.
void announce(VirtualServer& server, const CommandBuilder& notify, uint16_t clientId, uint64_t channelId,
              bool leaving) {
  std::vector<uint16_t> viewers;
  {
    VirtualServerBase::ServerLock lock(server);
    viewers = voiceViewers(server, channelId, clientId);
  }
  server.sendCommandToClients(notify, viewers, NOTIFY_VOICE_ONLY, channelId);
  if (leaving) {
    notifyClientLeftListeners(server, clientId, channelId, notify);
  } else {
    server.notifyChannelEventListeners(channelId, notify);
  }
}

// The session's client property set: its identity, the name it entered
// with and what the identity keeps stored (its description).
std::shared_ptr<Variables> makeQueryClientProperties(VirtualServer& server,
                                                     const VirtualServerBase::OnlineClient& client) {
  auto properties = std::make_shared<Variables>(clientPropertyPrototype());
  if (client.databaseId != 0 && dbClientExists(client.databaseId, server.getServerID())) {
    // A stored set that cannot be read leaves the defaults; the session
    // works without it.
    static_cast<void>(loadPropertiesById(*properties, PropertyTable::client, client.databaseId, server.getServerID()));
  }
  properties->setTextVariable(client_prop::client_unique_identifier, client.uniqueId);
  properties->setTextVariable(client_prop::client_nickname, client.nickname);
  properties->setVariableAsUInt64(client_prop::client_database_id, client.databaseId);
  setClientType(*properties, ClientType::Query);
  return properties;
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

ResultCode registerQueryClient(VirtualServer& server, const QueryClientRequest& request, uint16_t& clientId) {
  CommandBuilder notify;
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    const uint32_t queryClients = countQueryClients(server);
    const uint64_t limit = std::max<uint64_t>(1, server.getVariableAsUInt64(server_prop::virtualserver_maxclients));
    if (queryClients >= limit && !(request.adminLogin && request.soleAdminConnection))
      return ERROR_server_maxclient_reached;
    const uint16_t freeId = takeClientId(server);
    if (freeId == 0) return ERROR_max_clients_protocol_limit_reached;
    if (ChanClients* tree = server.chanClients()) channelId = tree->getDefaultChannelID();

    // A session without a login of this server is the server's "ServerQuery
    // Guest" entry, so the server's groups judge it too.
    uint64_t databaseId = request.databaseId;
    if (databaseId == 0 && request.uniqueId == kGuestUniqueId && server.chanClients() != nullptr)
      databaseId = server.chanClients()->getQueryClientDatabaseID(kGuestUniqueId);
    VirtualServerBase::OnlineClient client(databaseId, request.uniqueId, channelId, true);
    // Taken again under this lock: another session may have entered with the
    // same name since the caller chose it.
    client.nickname = makeUniqueNickname(server, request.nickname);
    client.transmission = request.transmission;
    client.connectionId = request.connectionId;
    // Its idle time counts from now.
    client.lastActivityMs = static_cast<int64_t>(steadyNowMs());
    client.properties = makeQueryClientProperties(server, client);
    // The country of its address, as a voice client's at the join.
    if (ServerServices* manager = server.manager())
      client.properties->setTextVariable(client_prop::client_country,
                                         manager->countryLookup().getCountry(request.peer.address().to_string()));
    // What its groups and permissions give it in its channel: server groups,
    // channel group, talk power, needed view power.
    server.permissions().assignRightsProperties(*client.properties, client.databaseId, channelId);
    clientId = freeId;
    server.addClient(clientId, std::move(client));
    server.setVariableAsUInt64(server_prop::virtualserver_query_client_connections,
                               server.getVariableAsUInt64(server_prop::virtualserver_query_client_connections) + 1);
    if (server.getVariableAsBool(server_prop::virtualserver_log_query))
      logMessage(
          "query client connected " + server.clientLogName(clientId) + " from " + request.peer.address().to_string(),
          LOG_INFO, "VirtualServer", server.getServerID());

    VirtualServerBase::buildClientEnterView(notify, 0, channelId, 0, "",
                                            queryClientListLine(*server.getClient(clientId), clientId));
  }
  announce(server, notify, clientId, channelId, false);
  return ERROR_ok;
}

ResultCode unregisterExternalClient(VirtualServer& server, uint16_t clientId, std::string_view reasonText) {
  CommandBuilder notify;
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(server);
    const VirtualServerBase::OnlineClient* client = server.getClient(clientId);
    if (client == nullptr) return ERROR_invalid_clientid;
    channelId = client->channelId;
    if (server.getVariableAsBool(server_prop::virtualserver_log_query))
      logMessage("query client disconnected " + server.clientLogName(clientId) + " reason " + std::string(reasonText),
                 LOG_INFO, "VirtualServer", server.getServerID());
    server.integrations().dropClientIntegrations(client->databaseId, clientId);
    server.removeClient(clientId);
    notify.addToken("notifyclientleftview");
    notify.addUInt64("cfid", channelId);
    notify.addUInt64("ctid", 0);
    notify.addUShort("reasonid", kReasonServerQueryLeft);
    notify.addToken(reasonText);
    notify.addUShort("clid", clientId);
  }
  announce(server, notify, clientId, channelId, true);
  // The session may have been the last one in a temporary channel. Refusals are logged inside.
  if (channelId != 0) server.channels().removeEmptyChannel(channelId).ignore();
  return ERROR_ok;
}
