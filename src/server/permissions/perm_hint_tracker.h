#pragma once
// Tells voice clients which actions their permissions allow on each channel
// and on each client they see ("notifychannelpermhints",
// "notifyclientpermhints"). A tracker is built for one recomputation: the
// caller marks what a change affects, then flushes; each observer is sent
// only the flag words that differ from what it was told before (the memory
// lives in its Client object) and at most one command of each kind.
//
// Built, marked, flushed and dropped under the virtual server's ServerLock;
// it reads the channel tree, the clients and the permission manager under
// that lock and takes none of its own. Pairs are held by client and channel
// id and looked up again at the flush.

#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "common/text/command_builder.h"

class ChanClients;
class Channel;
class Client;
class PermissionManager;

class PermHintTracker {
 public:
  // Hands a finished command to the client's connection.
  using Sender = std::function<void(const Client& client, const CommandBuilder& command)>;

  PermHintTracker(ChanClients& tree, PermissionManager& manager, Sender sender);

  void addClientPair(uint16_t observerId, uint16_t targetId) { m_clientPairs.emplace(observerId, targetId); }
  void addChannelPair(uint16_t observerId, uint64_t channelId) { m_channelPairs.emplace(observerId, channelId); }

  // Every pair whose answer depends on the client: it against every channel
  // and every client of the channels it subscribes to, and the subscribers
  // of its channel against it. Nothing for a ServerQuery client.
  void markClient(const Client& client);
  void markClientsByDbId(uint64_t databaseId);
  // The clients whose answers depend on the group: its members, or for the
  // default group every client whose effective group it is. A channel group
  // that is not the server's own (an instance template) marks nobody.
  void markServerGroup(uint64_t serverGroupId);
  void markChannelGroup(uint64_t channelGroupId);

  // Client hints per observer, then channel hints per observer.
  void flush();

 private:
  void sendClientHints(Client& observer, const std::set<uint16_t>& targetIds);
  void sendChannelHints(Client& observer, const std::set<uint64_t>& channelIds);

  ChanClients& m_tree;
  PermissionManager& m_manager;
  Sender m_sender;
  std::set<std::pair<uint16_t, uint16_t>> m_clientPairs;   // (observer, target)
  std::set<std::pair<uint16_t, uint64_t>> m_channelPairs;  // (observer, channel)
};
