// Permission hints; see perm_hint_tracker.h.

#include "server/permissions/perm_hint_tracker.h"

#include <map>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/variables/client_properties.h"
#include "server/permissions/perm_checker.h"
#include "server/permissions/permission_manager.h"
#include "server/permissions/tree_parent_lookup.h"

namespace {

// Everything that is not a Voice client counts as a query client here, so a new client type would
// get no hints until this test changes.
bool isQueryClient(const Client& client) { return clientTypeOf(client) != ClientType::Voice; }

}  // namespace

// The tree and the manager are kept by reference and must outlive the tracker.
PermHintTracker::PermHintTracker(ChanClients& tree, PermissionManager& manager, Sender sender)
    : m_tree(tree), m_manager(manager), m_sender(std::move(sender)) {}

// Pairs land in sets, so marking a client twice, or two clients that see each other, costs no
// second computation. A client subscribed to its own channel also yields a pair with itself, which
// sendClientHints drops.
void PermHintTracker::markClient(const Client& client) {
  if (isQueryClient(client)) return;
  const uint16_t id = client.getClientID();
  std::vector<uint64_t> channels;
  m_tree.getChannelIDList(channels);
  for (uint64_t channelId : channels) addChannelPair(id, channelId);
  for (const auto& [channelId, channel] : client.getSubscriptions()) {
    // A subscription entry may carry a null channel; it has no members to pair with.
    if (channel == nullptr) continue;
    for (const auto& [memberId, member] : channel->getClients()) addClientPair(id, memberId);
  }
  // The reverse direction: here the client is the target. One that is in no channel has no
  // subscribers to tell.
  if (const Channel* channel = client.getChannel()) {
    std::vector<uint16_t> subscribers;
    channel->getSubscriberIDs(subscribers);
    for (uint16_t subscriber : subscribers) addClientPair(subscriber, id);
  }
}

// One database id can have several connections at once, and each is marked on its own because each
// keeps its own hints.
void PermHintTracker::markClientsByDbId(uint64_t databaseId) {
  std::vector<uint16_t> ids;
  m_tree.getClientIDsByDatabaseID(databaseId, ids);
  for (uint16_t id : ids) {
    if (const Client* client = m_tree.getClient(id)) markClient(*client);
  }
}

void PermHintTracker::markServerGroup(uint64_t serverGroupId) {
  // The default group is matched by asking for each connected client's groups instead of reading
  // the member list, which is used for the other groups below.
  if (serverGroupId == m_manager.defaultServerGroup()) {
    std::vector<uint16_t> ids;
    m_tree.getClientIDList(ids);
    for (uint16_t id : ids) {
      const Client* client = m_tree.getClient(id);
      if (client != nullptr && m_manager.getClientServerGroups(client->getDatabaseID()).count(serverGroupId) != 0)
        markClient(*client);
    }
    return;
  }
  PermissionManager::MemberList members;
  if (m_manager.getServerGroupClients(serverGroupId, members) != 0) return;
  for (const auto& [indexId, databaseId] : members) markClientsByDbId(databaseId);
}

void PermHintTracker::markChannelGroup(uint64_t channelGroupId) {
  if (channelGroupId == m_manager.defaultChannelGroup()) {
    // The parent lookup is built once and shared by all the clients of the loop.
    const PermissionManager::ParentLookup parents = treeParentLookup(&m_tree);
    std::vector<uint16_t> ids;
    m_tree.getClientIDList(ids);
    for (uint16_t id : ids) {
      const Client* client = m_tree.getClient(id);
      if (client == nullptr) continue;
      // A client in no channel has no channel to look a group up for, so it counts as holding the
      // default group.
      uint64_t group = m_manager.defaultChannelGroup();
      if (const Channel* channel = client->getChannel())
        group = m_manager.findClientChannelGroup(channel->getChannelID(), client->getDatabaseID(), &parents).second;
      if (group == channelGroupId) markClient(*client);
    }
    return;
  }
  if (!m_manager.channelGroups().hasGroup(channelGroupId)) return;
  PermissionManager::MemberList members;
  if (m_manager.getChannelGroupClients(channelGroupId, members) != 0) return;
  // The channel of the membership is not used: a member is marked wherever it is connected, and
  // the flush drops the answers that did not change.
  for (const auto& [channelId, databaseId] : members) markClientsByDbId(databaseId);
}

// Regroups the pairs by observer, so that each observer needs one checker and one command per
// kind: (5,7), (5,9), (6,5) become 5 -> {7,9} and 6 -> {5}. An observer that is gone by now is
// skipped. The pairs are not cleared.
void PermHintTracker::flush() {
  std::map<uint16_t, std::set<uint16_t>> clientRuns;
  for (const auto& [observer, target] : m_clientPairs) clientRuns[observer].insert(target);
  for (const auto& [observerId, targets] : clientRuns) {
    if (Client* observer = m_tree.getClient(observerId)) sendClientHints(*observer, targets);
  }
  std::map<uint16_t, std::set<uint64_t>> channelRuns;
  for (const auto& [observer, channel] : m_channelPairs) channelRuns[observer].insert(channel);
  for (const auto& [observerId, channels] : channelRuns) {
    if (Client* observer = m_tree.getClient(observerId)) sendChannelHints(*observer, channels);
  }
}

void PermHintTracker::sendClientHints(Client& observer, const std::set<uint16_t>& targetIds) {
  if (isQueryClient(observer)) return;
  PermChecker checker = PermChecker::forClient(observer, m_manager, m_tree);
  CommandBuilder command("notifyclientpermhints");
  bool appended = false;
  for (uint16_t targetId : targetIds) {
    if (targetId == observer.getClientID()) continue;
    const Client* target = m_tree.getClient(targetId);
    if (target == nullptr) continue;
    const uint32_t flags = checker.clientHintFlags(target);
    // Compared with what this observer was last told; the new word is remembered in the same step
    // that appends it, so memory and command stay in line.
    if (flags == observer.m_clientPermHints.get(targetId)) continue;
    observer.m_clientPermHints.set(targetId, flags);
    command.addUShort("clid", targetId);
    command.addUShort("flags", static_cast<uint16_t>(flags));
    command.nextRecord();
    appended = true;
  }
  // When no flag word changed, no command goes out, not even an empty one.
  if (appended) m_sender(observer, command);
}

// Works like sendClientHints, with one checker for all channels of the observer. A channel deleted
// since it was marked is passed over and its remembered word is left untouched.
void PermHintTracker::sendChannelHints(Client& observer, const std::set<uint64_t>& channelIds) {
  if (isQueryClient(observer)) return;
  PermChecker checker = PermChecker::forClient(observer, m_manager, m_tree);
  CommandBuilder command("notifychannelpermhints");
  bool appended = false;
  for (uint64_t channelId : channelIds) {
    const Channel* channel = m_tree.getChannel(channelId);
    if (channel == nullptr) continue;
    const uint32_t flags = checker.channelHintFlags(channel);
    if (flags == observer.m_channelPermHints.get(channelId)) continue;
    observer.m_channelPermHints.set(channelId, flags);
    command.addUInt64("cid", channelId);
    command.addUShort("flags", static_cast<uint16_t>(flags));
    command.nextRecord();
    appended = true;
  }
  if (appended) m_sender(observer, command);
}
