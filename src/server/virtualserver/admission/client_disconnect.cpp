// A voice client leaving the server: the clients that muted it and those
// that saw it are told, it leaves the tree, and the channel it left is
// cleaned up. A lowered maximum of clients disconnects the newest ones.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/display_text.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/base/server_event_listeners.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

ResultCode ClientAdmission::clientDisconnect(uint16_t reasonId, const std::string& reasonFields, uint16_t clientId,
                                             const LeaveOptions& options) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;

  std::vector<uint16_t> mutedBy;
  client->getMutedByList(mutedBy);
  if (!mutedBy.empty()) {
    CommandBuilder muted("notifymutedclientdisconnected");
    muted.addUShort("clid", clientId);
    for (uint16_t id : mutedBy) {
      m_Server.markClientChanged(id);
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(muted, id), NOTIFY_VOICE_ONLY, 0);
    }
  }
  std::string reason = reasonFields;
  // The fields are made by the server from texts cleaned where they came in
  // (a malformed one left out); this pass only takes out what must not show.
  checkDisplayText(reason).ignore();

  Channel* from = client->getChannel();
  const uint64_t fromId = from != nullptr ? from->getChannelID() : 0;
  const bool voice = clientTypeOf(*client) == ClientType::Voice;
  if (voice && m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("client disconnected " + m_Server.clientLogName(client) + " reason " +
                   quoteString(unescapeCommandString(reason)),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  releaseReservedSlot(*client);

  CommandBuilder left("notifyclientleftview");
  left.addUInt64("cfid", fromId);
  left.addUInt64("ctid", 0);
  if (reasonId != 0) {
    left.addUShort("reasonid", reasonId);
    if (!reason.empty()) left.addToken(reason);
  }
  left.addUShort("clid", clientId);
  if (from != nullptr) {
    std::vector<uint16_t> viewers;
    from->getSubscriberIDs(viewers);
    m_Server.sendCommandToClients(left, viewers, NOTIFY_VOICE_ONLY, fromId, clientId);
  }
  // ServerQuery sessions registered for server events, or for channel events
  // of the channel it left, hear of it too (each once); its own
  // registrations and those aimed at it go.
  notifyClientLeftListeners(m_Server, clientId, fromId, left);
  if (!options.skipSelf) {
    if (options.noIdentity) left.addKeyValue("reason_no_myklid", "1", false);
    std::unique_ptr<OutgoingCommandPacket> own = m_Server.makeCommandPacket(left, clientId);
    own->m_CloseAfter = true;
    m_Server.sendCommandToClient(std::move(own), NOTIFY_VOICE_ONLY, 0);
  }

  const uint64_t databaseId = client->getDatabaseID();
  m_Server.deleteTreeClient(clientId);
  m_Server.markClientChanged(clientId);
  // What only this connection earned through integrations ends with it.
  m_Server.integrations().dropClientIntegrations(databaseId, clientId);
  // Other connections of the same identity keep its permission state.
  std::vector<uint16_t> others;
  tree->getClientIDsByDatabaseID(databaseId, others);
  if (others.empty()) {
    if (const ResultCode forgotten = m_Server.permissionManager().clientDisconnected(databaseId, false);
        forgotten.failed())
      logMessage(
          "unable to drop the session memberships of cldbid " + std::to_string(databaseId) + ": " + forgotten.message(),
          LOG_ERROR, kLogChannel, m_Server.getServerID());
  }
  m_Server.updateServerStatusVariables();
  if (fromId != 0) {
    // Refusals are logged inside; a channel gone meanwhile needs no removal.
    m_Server.channels().removeEmptyChannel(fromId).ignore();
    m_Server.channels().updateForcedSilence(fromId);
  }
  return ERROR_ok;
}

ResultCode ClientAdmission::enforceMaxClients(uint32_t maxClients, uint16_t invokerId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_ok;
  std::vector<uint16_t> ids;
  tree->getClientIDList(ids);
  struct Candidate {
    Client* client;
    bool holder;
    bool extra;
  };
  std::vector<Candidate> candidates;
  for (uint16_t id : ids) {
    Client* client = tree->getClient(id);
    if (clientTypeOf(*client) != ClientType::Voice || id == invokerId) continue;
    candidates.push_back(
        {client,
         m_Server.permissions().clientPermission(*client, std::nullopt, PermissionId::b_client_use_reserved_slot) != 0,
         false});
  }
  const size_t voiceClients = candidates.size() + (tree->getClient(invokerId) != nullptr ? 1 : 0);
  if (maxClients >= voiceClients) return ERROR_ok;
  size_t surplus = voiceClients - maxClients;
  // Newest first, holders of a reserved slot last, and the extra connections
  // of an identity before anyone's only (or oldest) one.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.client->m_connectedAt > b.client->m_connectedAt; });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return !a.holder && b.holder; });
  std::map<uint64_t, size_t> representative;
  for (size_t i = 0; i < candidates.size(); ++i) representative[candidates[i].client->getDatabaseID()] = i;
  if (Client* invoker = tree->getClient(invokerId)) representative[invoker->getDatabaseID()] = candidates.size();
  for (size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].extra = representative[candidates[i].client->getDatabaseID()] != i;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.extra && !b.extra; });
  std::vector<uint16_t> kicked;
  for (size_t i = 0; i < candidates.size() && kicked.size() < surplus; ++i) {
    kicked.push_back(candidates[i].client->getClientID());
  }
  return m_Server.moves().kickFromServer(0, kicked, "maximum amount of clients has been reduced", true);
}
