// A connected client's identity data: a new or dropped myKorvalink id, the
// verified badges and avatar set of that id, and new integration data. The
// checks happen before (identity proof here, badge and avatar data in the
// command); these operations store the results and tell the clients that
// see the client.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "crypto/native_base64.h"
#include "identity/integration_request_data.h"
#include "identity/integration_response_check.h"
#include "identity/mykorvalink_proof.h"
#include "log/log.h"
#include "identity/revoke_list.h"
#include "server/integrations/integration_manager.h"
#include "server/net/server_packet_handler.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Changes the identity properties of a connected client and handles the integration data tied to
// them. New ids and property values are written through clientUpdate as escaped key=value text,
// while integration data is set on the client directly and answered with a fresh request. That
// request is built from the client's stored integrations and its decoded myKorvalink id, so both
// must be stored before it is built. Responses are later checked against an identity id and the
// revocation list.
constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

// With a proof, the id it proves is stored; with a null proof, the id is cleared.
ResultCode ServerIntegrations::updateMyKorvalinkId(const std::shared_ptr<const MyKorvalinkIdProof>& proof,
                                                   uint16_t clientId) {
  // The connection is looked up before the lock: the handler has locks of its own.
  auto* handler = dynamic_cast<Server_Packet_Handler*>(m_Server.ownedPacketHandler());
  std::shared_ptr<Connection> connection = handler != nullptr ? handler->getConnection(clientId, {}) : nullptr;
  if (!connection) return ERROR_connection_lost;
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  // The client may have left between the connection lookup and the lock, so it is looked up again
  // and reported like a lost connection.
  if (client == nullptr) return ERROR_connection_lost;
  const bool logClients = m_Server.getVariableAsBool(server_prop::virtualserver_log_client);
  std::string id;
  if (proof) {
    id = verifyMyKorvalinkIdProof(*proof, m_Server.revocationLists(), *connection, m_Server.getServerID(),
                                  m_Server.identityProofClocks());
    // An empty id means the proof failed. The return comes before clientUpdate, so the client
    // keeps the id it had.
    if (id.empty()) {
      logMessage("failed to update myKorvalink ID", LOG_INFO, kLogChannel, m_Server.getServerID());
      return ERROR_mykorvalink_id_is_invalid;
    }
    if (logClients) {
      logMessage("client " + m_Server.clientLogName(client) + " changed myKorvalink ID", LOG_INFO, kLogChannel,
                 m_Server.getServerID());
    }
  } else {
    // Only done when the id is dropped, and before the property itself is emptied below.
    updateClientIntegrations(clientId);
    if (logClients) {
      logMessage("client " + m_Server.clientLogName(client) + " cleared myKorvalink ID", LOG_INFO, kLogChannel,
                 m_Server.getServerID());
    }
  }
  // Both ways end here: id holds the proven value or is still empty, which clears the property.
  // Escaping keeps special characters in the value from breaking up the command.
  return m_Server.clients().clientUpdate(clientId, "client_mykorvalink_id=" + escapeCommandString(id), true);
}

// The producer runs under the ServerLock with the client at hand, so its value fits the client's
// state at the moment it is stored.
ResultCode ServerIntegrations::updateMyKorvalinkData(
    uint16_t clientId, uint64_t propertyIndex,
    const std::function<std::optional<std::string>(const Client&)>& producer) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  // The two empty cases differ: no producer gives an empty string, which clears the property,
  // while a producer that returns nullopt refuses the change and leaves the old value.
  const std::optional<std::string> produced = producer ? producer(*client) : std::string();
  if (!produced) return ERROR_invalid_parameter;
  const std::string& value = *produced;
  // The name is taken from the property table by index, so this one method serves different
  // properties.
  const std::string name(clientPropertyPrototype().getName(propertyIndex));
  return m_Server.clients().clientUpdate(clientId, name + "=" + escapeCommandString(value), true);
}

ResultCode ServerIntegrations::clearMyKorvalinkData(uint16_t clientId, uint64_t propertyIndex) {
  return updateMyKorvalinkData(clientId, propertyIndex, nullptr);
}

ResultCode ServerIntegrations::newIntegrationRequestData(uint16_t clientId, const std::string& integrations) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  // Must come before the request is built, since getIntegrationRequestData reads this variable
  // back from the client.
  client->setTextVariable(client_prop::client_integrations, integrations);
  CommandBuilder notify("notifynewintegrationrequestdata");
  notify.addKeyValue("integrationrequestdata", getIntegrationRequestData(*client), true);
  // A client that isn't in a channel is sent the notification with channel id 0.
  const uint64_t channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, clientId), NOTIFY_VOICE_ONLY, channelId);
  return ERROR_ok;
}

std::string ServerIntegrations::getIntegrationRequestData(const Client& client) {
  const IntegrationManager* manager = integrationManager();
  // Without a manager there is nothing to sign with, so the request is empty;
  // newIntegrationRequestData still sends its notification.
  if (manager == nullptr) return {};
  return buildIntegrationRequestData(manager->integrations(), manager->requestSigner(), myKorvalinkIdBytes(client),
                                     client.getVariableAsString(client_prop::client_integrations),
                                     m_Server.getVariableAsString(server_prop::virtualserver_unique_identifier));
}

std::string ServerIntegrations::myKorvalinkIdBytes(const Client& client) {
  const std::string text = client.getVariableAsString(client_prop::client_mykorvalink_id);
  // The text is checked as a whole before decoding, so a malformed id counts as no id and not as a
  // partly decoded one.
  if (text.empty() || !isNativeBase64Text(text.data(), text.size())) return {};
  const std::vector<uint8_t> bytes = nativeBase64DecodeBytes(text.data(), text.size());
  // The string is only a container for raw bytes, which may include zeros, so its size must be
  // used and not a terminator.
  return std::string(bytes.begin(), bytes.end());
}

bool ServerIntegrations::verifyIntegrationResponse(const std::string& responseList, const std::string& identityId) {
  // No responses means nothing to disprove, so this passes without taking the lock.
  if (responseList.empty()) return true;
  VirtualServer::ServerLock lock(m_Server);
  // Responses are checked against the identity list, not the certificate list.
  const Revoke_List* identities =
      m_Server.revocationLists() != nullptr ? &m_Server.revocationLists()->identities : nullptr;
  // The check wants units of 100 ns. A configured clock gives seconds, so 3 becomes 30000000;
  // otherwise the system time in nanoseconds is divided by 100.
  const int64_t now100ns =
      m_Server.identityProofClocks().wallSeconds
          ? m_Server.identityProofClocks().wallSeconds() * 10000000
          : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count() /
                100;
  // The exact error is dropped here: callers learn only whether the whole list was accepted.
  return verifyIntegrationResponseList(responseList, identityId, identities, now100ns) == ERROR_ok;
}

const Revoke_List* ServerIntegrations::certificateRevocationList() const {
  return m_Server.revocationLists() != nullptr ? &m_Server.revocationLists()->identities : nullptr;
}

// Prefers the configured clock, as verifyIntegrationResponse does, so both follow the same time
// source. The fallback is the system time in whole seconds.
int64_t ServerIntegrations::identityWallSeconds() const {
  return m_Server.identityProofClocks().wallSeconds ? m_Server.identityProofClocks().wallSeconds()
                                                    : static_cast<int64_t>(std::time(nullptr));
}
