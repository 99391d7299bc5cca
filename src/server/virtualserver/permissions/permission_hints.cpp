// When the server recomputes permission hints, and for which pairs of
// observer and target: after anything that can change what a client may do
// to a channel or another client. Nothing runs unless hints_enabled was set
// when the server was made.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/multipurposesingleton.h"
#include "common/packet/outgoing_packet.h"
#include "common/variables/start_parameters.h"
#include "server/permissions/perm_hint_tracker.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Only binds the reference and calls nothing on the server, so the server may still be under
// construction. The switch is read once; a later change to the start parameter does not reach this
// object.
PermissionOperations::PermissionOperations(VirtualServer& server)
    : m_Server(server),
      m_HintsEnabled(
          MultiPurposeSingleton::instance().startParameters().getVariableAsBool(start_param::hints_enabled)) {}

// The callers differ only in `mark`, which gets a tracker built for this one call and a tree that
// is never null. The template is private and defined here, so it can be instantiated only in this
// file.
template <typename Mark>
void PermissionOperations::recomputeHints(Mark&& mark) {
  // Taken before the tree is read and held until flush returns, so the clients and channels that
  // `mark` looks up are used under the same lock.
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return;
  PermHintTracker tracker(*tree, m_Server.permissionManager(),
                          [this](const Client& client, const CommandBuilder& command) {
                            // The tracker calls this with the client to tell and the finished
                            // command. Capturing `this` is enough, since the tracker is a local of
                            // this call.
                            m_Server.sendCommandToClient(
                                VirtualServer::makeCommandPacket(command, client.getClientID()), NOTIFY_VOICE_ONLY, 0);
                          });
  // Marking has to come before the flush, which works on what was marked. A `mark` that returns
  // early still reaches the flush, with nothing queued.
  mark(tracker, *tree);
  tracker.flush();
}

// The client is marked even when the channel list is empty. An unknown client leaves only the
// lambda, while an unknown channel skips just that channel.
void PermissionOperations::updateHintsForClientInChannel(uint16_t clientId, const std::vector<uint64_t>& channelIds) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients& tree) {
    const Client* client = tree.getClient(clientId);
    if (client == nullptr) return;
    tracker.markClient(*client);
    for (uint64_t channelId : channelIds) {
      const Channel* channel = tree.getChannel(channelId);
      if (channel == nullptr) continue;
      // The client comes first as the observer, the member second as the target. Channels 5 with
      // two members and 9 with none give two client pairs and, from the next line, two channel
      // pairs.
      for (const auto& [memberId, member] : channel->getClients()) tracker.addClientPair(clientId, memberId);
      tracker.addChannelPair(clientId, channelId);
    }
  });
}

// The lock is taken again further down in recomputeHints, which works because it is re-entrant.
// Holding it here as well keeps the subscriptions from changing between copying their ids and
// marking them.
void PermissionOperations::updateHintsForSubscribedChannels(uint16_t clientId) {
  if (!hintsEnabled()) return;
  VirtualServer::ServerLock lock(m_Server);
  const Client* client = m_Server.chanClients() != nullptr ? m_Server.chanClients()->getClient(clientId) : nullptr;
  if (client == nullptr) return;
  std::vector<uint64_t> channelIds;
  for (const auto& [channelId, channel] : client->getSubscriptions()) channelIds.push_back(channelId);
  updateHintsForClientInChannel(clientId, channelIds);
}

// Ids that no longer name a client are skipped one by one, so a stale entry does not stop the
// rest.
void PermissionOperations::updateHintsForClients(const std::vector<uint16_t>& clientIds) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients& tree) {
    for (uint16_t id : clientIds) {
      if (const Client* client = tree.getClient(id)) tracker.markClient(*client);
    }
  });
}

// Finding the clients that belong to the database id is left to the tracker, so the tree goes
// unused here.
void PermissionOperations::updateHintsForDatabaseId(uint64_t databaseId) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients&) { tracker.markClientsByDbId(databaseId); });
}

// Two kinds of marks per channel: each subscriber is paired with the channel as its observer, and
// each client inside is marked as a whole, whether or not it subscribes.
void PermissionOperations::updateHintsForChannels(const std::vector<uint64_t>& channelIds) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients& tree) {
    for (uint64_t channelId : channelIds) {
      const Channel* channel = tree.getChannel(channelId);
      if (channel == nullptr) continue;
      std::vector<uint16_t> subscribers;
      channel->getSubscriberIDs(subscribers);
      for (uint16_t subscriber : subscribers) tracker.addChannelPair(subscriber, channelId);
      for (const auto& [memberId, member] : channel->getClients()) {
        // markClient takes a reference, so a null entry has to be dropped before the dereference.
        if (member != nullptr) tracker.markClient(*member);
      }
    }
  });
}

// Reaches the channel's subscribers too, not just the clients in it, because it hands a
// one-element list to updateHintsForChannels. The early return avoids building that list when
// hints are off.
void PermissionOperations::updateHintsForChannelClients(uint64_t channelId) {
  if (!hintsEnabled()) return;
  updateHintsForChannels({channelId});
}

// The group id goes to the tracker unchecked against anything here; it is the tracker that works
// out whom the group affects.
void PermissionOperations::updateHintsForChannelGroup(uint64_t channelGroupId) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients&) { tracker.markChannelGroup(channelGroupId); });
}

// Works like the channel-group variant, but with the tracker's mark for server groups.
void PermissionOperations::updateHintsForServerGroup(uint64_t serverGroupId) {
  if (!hintsEnabled()) return;
  recomputeHints([&](PermHintTracker& tracker, ChanClients&) { tracker.markServerGroup(serverGroupId); });
}
