// A voice client leaving the server: the clients that muted it and those
// that saw it are told, it leaves the tree, and the channel it left is
// cleaned up: empty temporary channels go once their delete delay is over,
// and forced silence follows the number of clients in the channel.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/display_text.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

// Sends everything while the client is still in the tree, because the mute list, the channel and
// its subscribers are read from there, and only then deletes it. The cleanup of permissions and of
// the channel comes last, since both depend on who is left. The reason fields arrive already
// escaped for the wire and may hold several fields at once.
uint32_t VirtualServer::clientDisconnect(uint16_t reasonId, const std::string& reasonFields, uint16_t clientId,
                                         bool noIdentity, bool skipSelf) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;

  // Clients that muted this one are told separately from the viewers below, since they need not be
  // subscribed to its channel.
  std::vector<uint16_t> mutedBy;
  client->getMutedByList(mutedBy);
  if (!mutedBy.empty()) {
    CommandBuilder muted("notifymutedclientdisconnected");
    muted.addUShort("clid", clientId);
    for (uint16_t id : mutedBy) {
      markClientChanged(id);
      sendCommandToClient(makeCommandPacket(muted, id), NOTIFY_VOICE_ONLY, 0);
    }
  }
  std::string reason = reasonFields;
  // The return code is deliberately not looked at: a reason that is refused as display text
  // doesn't keep the client from being disconnected.
  checkDisplayText(reason, true, true);

  Channel* from = client->getChannel();
  const uint64_t fromId = from != nullptr ? from->getChannelID() : 0;
  const bool voice = client->getVariableAsUInt(client_prop::client_type) == 0;
  if (voice && getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("client disconnected " + clientLogName(client) + " reason " + quoteString(unescapeCommandString(reason)),
               LOG_INFO, kLogChannel, getServerID());
  }
  releaseReservedSlot(*client);

  CommandBuilder left("notifyclientleftview");
  left.addUInt64("cfid", fromId);
  left.addUInt64("ctid", 0);
  // With reason id 0 the reason text isn't sent either, though it may still appear in the log line
  // above.
  if (reasonId != 0) {
    left.addUShort("reasonid", reasonId);
    if (!reason.empty()) left.addToken(reason);
  }
  left.addUShort("clid", clientId);
  if (from != nullptr) {
    std::vector<uint16_t> viewers;
    from->getSubscriberIDs(viewers);
    for (uint16_t id : viewers) {
      // The leaving client is left out here because it gets its own copy below, the one that
      // closes the connection.
      if (id != clientId) sendCommandToClient(makeCommandPacket(left, id), NOTIFY_VOICE_ONLY, fromId);
    }
  }
  if (!skipSelf) {
    if (noIdentity) left.addKeyValue("reason_no_myklid", "1", false);
    std::unique_ptr<OutgoingCommandPacket> own = makeCommandPacket(left, clientId);
    // Must be set before the packet is handed over, as the move gives up ownership of it.
    own->m_CloseAfter = true;
    sendCommandToClient(std::move(own), NOTIFY_VOICE_ONLY, 0);
  }
  // ServerQuery clients registered for the server or the channel hear of it too.
  for (uint16_t id : onlineClientIds()) {
    if (id != clientId) sendCommandToClient(makeCommandPacket(left, id), NOTIFY_SERVER, fromId);
  }
  unregisterServerNotify(clientId, true);

  // Read before delClient, after which the client pointer must not be used any more.
  const uint64_t databaseId = client->getDatabaseID();
  tree->delClient(clientId);
  markClientChanged(clientId);
  // What only this connection earned through integrations ends with it.
  integrations().dropClientIntegrations(databaseId, clientId);
  // Other connections of the same identity keep its permission state.
  std::vector<uint16_t> others;
  // Asked after the deletion, so the list holds only other connections; before it, the leaving
  // client would be in the list and the permission state would never be released.
  tree->getClientIDsByDatabaseID(databaseId, others);
  if (others.empty()) m_Permissions->clientDisconnected(databaseId, false);
  updateServerStatusVariables();
  // Also has to follow the deletion, so that the channel is judged without this client. An id of 0
  // means it was in no channel.
  if (fromId != 0) {
    channels().removeEmptyChannel(fromId);
    channels().updateForcedSilence(fromId);
  }
  return ERROR_ok;
}

// Kicks just enough voice clients to get down to maxClients. The invoker counts but is never a
// candidate: with 12 voice clients including the invoker and a new maximum of 10, two of the 11
// others are kicked.
uint32_t VirtualServer::enforceMaxClients(uint32_t maxClients, uint16_t invokerId) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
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
    if (client->getVariableAsUInt(client_prop::client_type) != 0 || id == invokerId) continue;
    candidates.push_back(
        {client, permissions().clientPermission(*client, std::nullopt, "b_client_use_reserved_slot") != 0, false});
  }
  const size_t voiceClients = candidates.size() + (tree->getClient(invokerId) != nullptr ? 1 : 0);
  if (maxClients >= voiceClients) return ERROR_ok;
  size_t surplus = voiceClients - maxClients;
  // Newest first, holders of a reserved slot last, and the extra connections
  // of an identity before anyone's only (or oldest) one.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.client->m_connectedAt > b.client->m_connectedAt; });
  // Stable sorts keep the earlier order among equals, so the sort applied last weighs most: extra
  // connections first, then clients without a reserved slot, then the newest.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return !a.holder && b.holder; });
  std::map<uint64_t, size_t> representative;
  // Later positions overwrite earlier ones, so each identity keeps the connection that would be
  // kicked last. With connections at positions 1 and 4 it keeps 4, and the one at 1 becomes an
  // extra.
  for (size_t i = 0; i < candidates.size(); ++i) representative[candidates[i].client->getDatabaseID()] = i;
  // candidates.size() matches no position, so every other connection of the invoker's identity
  // counts as an extra.
  if (Client* invoker = tree->getClient(invokerId)) representative[invoker->getDatabaseID()] = candidates.size();
  // The marks must be set before the next sort, which changes the positions they compare with.
  for (size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].extra = representative[candidates[i].client->getDatabaseID()] != i;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.extra && !b.extra; });
  std::vector<uint16_t> kicked;
  // Stops early when there are fewer candidates than surplus clients, as with a maximum of 0: then
  // everyone but the invoker goes.
  for (size_t i = 0; i < candidates.size() && kicked.size() < surplus; ++i) {
    kicked.push_back(candidates[i].client->getClientID());
  }
  // Passes ids instead of pointers, because each kick removes a client from the tree. One failed
  // kick doesn't stop the others.
  return kickFromServer(0, kicked, "maximum amount of clients has been reduced", true);
}
