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
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

uint32_t VirtualServer::clientDisconnect(uint16_t reasonId, const std::string& reasonFields, uint16_t clientId,
                                         bool noIdentity, bool skipSelf) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;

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
  if (reasonId != 0) {
    left.addUShort("reasonid", reasonId);
    if (!reason.empty()) left.addToken(reason);
  }
  left.addUShort("clid", clientId);
  if (from != nullptr) {
    std::vector<uint16_t> viewers;
    from->getSubscriberIDs(viewers);
    for (uint16_t id : viewers) {
      if (id != clientId) sendCommandToClient(makeCommandPacket(left, id), NOTIFY_VOICE_ONLY, fromId);
    }
  }
  if (!skipSelf) {
    if (noIdentity) left.addKeyValue("reason_no_myklid", "1", false);
    std::unique_ptr<OutgoingCommandPacket> own = makeCommandPacket(left, clientId);
    own->m_CloseAfter = true;
    sendCommandToClient(std::move(own), NOTIFY_VOICE_ONLY, 0);
  }
  // ServerQuery clients registered for the server or the channel hear of it too.
  for (uint16_t id : onlineClientIds()) {
    if (id != clientId) sendCommandToClient(makeCommandPacket(left, id), NOTIFY_SERVER, fromId);
  }
  unregisterServerNotify(clientId, true);

  const uint64_t databaseId = client->getDatabaseID();
  tree->delClient(clientId);
  markClientChanged(clientId);
  // What only this connection earned through integrations ends with it.
  dropClientIntegrations(databaseId, clientId);
  // Other connections of the same identity keep its permission state.
  std::vector<uint16_t> others;
  tree->getClientIDsByDatabaseID(databaseId, others);
  if (others.empty()) m_Permissions->clientDisconnected(databaseId, false);
  updateServerStatusVariables();
  if (fromId != 0) {
    removeEmptyChannel(fromId);
    updateForcedSilence(fromId);
  }
  return ERROR_ok;
}

uint32_t VirtualServer::removeEmptyChannel(uint64_t channelId) {
  using namespace channel_prop;
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_invalid_channelid;
  std::vector<uint64_t> candidates;
  if (channelId == 0) {
    tree->getChannelIDList(candidates);
  } else {
    Channel* channel = tree->getChannel(channelId);
    if (channel == nullptr) return ERROR_invalid_channelid;
    Channel* top = channel;
    while (top->getParentChannel() != nullptr) top = top->getParentChannel();
    if (top == channel) {
      candidates.push_back(channelId);
    } else {
      for (const auto& [id, sub] : top->getSubchannels()) {
        candidates.push_back(id);
        sub->getSubchannelIDs(candidates);
      }
      candidates.push_back(top->getChannelID());
    }
  }
  const uint64_t nowMs = steadyNowMs();
  for (uint64_t id : candidates) {
    Channel* channel = tree->getChannel(id);
    if (channel == nullptr) continue;
    const bool permanent = channel->getVariableAsBool(channel_flag_permanent);
    const bool semiPermanent = channel->getVariableAsBool(channel_flag_semi_permanent);
    const int32_t delay = channel->getVariableAsInt(channel_delete_delay);
    if (!permanent && !semiPermanent && !channel->getVariableAsBool(channel_flag_default) && delay > 0 &&
        (channel->m_emptySince == 0 || channel->m_emptySince + 1000ull * static_cast<uint64_t>(delay) > nowMs)) {
      continue;
    }
    if (permanent || semiPermanent || !isChannelFamilyEmpty(*channel)) continue;
    if (const uint32_t error = channelDelete(id, 0, false); error != ERROR_ok) {
      logMessage("unable to remove empty channel cid: " + std::to_string(id) + ", error: " + getErrorMessage(error),
                 LOG_ERROR, kLogChannel, getServerID());
    }
  }
  return ERROR_ok;
}

void VirtualServer::removeExpiredEmptyChannels(uint64_t nowMs) {
  constexpr int kChannelsPerPass = 50;
  std::vector<uint64_t> expired;
  {
    ServerLock lock(*this);
    ChanClients* tree = chanClients();
    if (tree == nullptr) return;
    std::set<Channel*>& waiting = tree->m_emptyDelayedChannels;
    auto it = tree->m_emptyScanCursor != nullptr ? waiting.upper_bound(tree->m_emptyScanCursor) : waiting.begin();
    if (it == waiting.end()) it = waiting.begin();
    Channel* last = nullptr;
    for (int visited = 0; visited < kChannelsPerPass && it != waiting.end(); ++visited, ++it) {
      Channel* channel = *it;
      last = channel;
      const int64_t delay = channel->getVariableAsInt(channel_prop::channel_delete_delay);
      if (channel->m_emptySince != 0 &&
          static_cast<int64_t>(nowMs) >= static_cast<int64_t>(channel->m_emptySince) + 1000 * delay) {
        expired.push_back(channel->getChannelID());
      }
    }
    tree->m_emptyScanCursor = it == waiting.end() ? nullptr : last;
  }
  // Another thread may fill or delete a collected channel meanwhile: the
  // removal looks at each one again under the lock.
  for (uint64_t id : expired) removeEmptyChannel(id);
}

void VirtualServer::updateForcedSilence(uint64_t channelId) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return;
  const uint32_t clients = static_cast<uint32_t>(channel->getClients().size());
  const uint32_t minimum = getVariableAsUInt(server_prop::virtualserver_min_clients_in_channel_before_forced_silence);
  const bool silenced = channel->getVariableAsBool(channel_prop::channel_forced_silence);
  if (silenced == (clients >= minimum)) {
    markChannelChanged(channelId);
    return;
  }
  // The server's own edit: no password in it, everyone told.
  channelEdit(channelId, silenced ? "channel_forced_silence=0" : "channel_forced_silence=1", 0, true, true, false,
              false);
}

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
  return kickFromServer(0, kicked, "maximum amount of clients has been reduced", true);
}
