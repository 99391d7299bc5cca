// "Who is client N": the look-ups every operation uses to find an online
// client by id (in the online table of ServerQuery sessions, then in the
// channel tree), its nickname, its identity's other connections, a
// permission of a found client, and the reset of its idle time. Callers
// hold the server lock.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client_type.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/permissions/permission_operations.h"

// The session table is asked first, so an id found there is not looked up in the tree. The output
// is reset before the search: after a false result it holds only the client id.
bool VirtualServer::findClientPlace(uint16_t clientId, ClientPlace& out) {
  out = ClientPlace{};
  out.clientId = clientId;
  if (OnlineClient* listed = getClient(clientId)) {
    out.databaseId = listed->databaseId;
    out.channelId = listed->channelId;
    out.isQuery = listed->isQuery;
    out.uniqueId = listed->uniqueId;
    out.session = listed;
    // A borrowed pointer; the entry keeps ownership, and it is null when the entry has no property
    // set.
    out.properties = listed->properties.get();
    return true;
  }
  Client* client = chanClients() != nullptr ? chanClients()->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  out.databaseId = client->getDatabaseID();
  out.channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
  // Taken from the client's type, not from where it was found, so the flag does not tell which of
  // the two pointers is set.
  out.isQuery = clientTypeOf(*client) != ClientType::Voice;
  out.uniqueId = client->getVariableAsString(client_prop::client_unique_identifier);
  out.tree = client;
  out.properties = client;
  return true;
}

// Gathers tree clients and sessions alike, including the connection the caller may be asking for.
std::vector<uint16_t> VirtualServer::clientIdsOfIdentity(uint64_t databaseId) {
  std::vector<uint16_t> ids;
  if (chanClients() != nullptr) chanClients()->getClientIDsByDatabaseID(databaseId, ids);
  // The entry is used without a null test, which relies on the server lock keeping the listed ids
  // in the table.
  for (uint16_t id : onlineClientIds())
    if (getClient(id)->databaseId == databaseId) ids.push_back(id);
  return ids;
}

// The channel is passed separately from the place, so a right can be asked for a channel the
// client is not in.
int32_t VirtualServer::gatePermission(const ClientPlace& client, uint64_t channelId, PermissionId permission) {
  return permissions().resolveClientPermission(client.databaseId, channelId, idOf(permission));
}

int32_t VirtualServer::channelNeededPower(uint64_t channelId, PermissionId permission) {
  return permissionManager().getChannelPermission(channelId, storedIdOf(permission));
}

// An unknown id gives an empty string, not an error.
std::string VirtualServer::clientNickname(uint16_t clientId) {
  if (const OnlineClient* session = getClient(clientId)) return session->nickname;
  const Client* client = chanClients() != nullptr ? chanClients()->getClient(clientId) : nullptr;
  return client != nullptr ? client->getVariableAsString(client_prop::client_nickname) : std::string();
}

// The time comes from a steady clock, so it is fit for measuring idle spans, not for showing a
// date. An unknown id changes nothing.
void VirtualServer::touchClient(uint16_t clientId) {
  const uint64_t now = steadyNowMs();
  if (OnlineClient* session = getClient(clientId)) {
    session->lastActivityMs = static_cast<int64_t>(now);
  } else if (Client* client = chanClients() != nullptr ? chanClients()->getClient(clientId) : nullptr) {
    client->m_lastActivity = now;
  }
}
