/*
 * Wraps a channel move and an unsubscribe so that stale entries leave m_clientPermHints. Each
 * wrapper runs the passed-in operation first and then cleans up from the tree as that operation
 * left it. The clean-up also runs when the operation failed, and the operation's code is returned
 * afterwards.
 */
#include "server/commands/client_permission_hints.h"

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "server/virtualserver/virtualserver_kl3.h"

ResultCode clientMoveKeepingHints(VirtualServer& server, const std::vector<uint16_t>& movedClientIds,
                                  uint64_t targetChannelId, const CoreOperation& coreMove) {
  VirtualServerBase::ServerLock lock(server);
  const ResultCode result = coreMove();
  ChanClients* tree = server.chanClients();
  Channel* target = tree != nullptr ? tree->getChannel(targetChannelId) : nullptr;
  // Replaces the core's own result, even a failed one.
  if (target == nullptr) return ERROR_invalid_channelid;
  std::vector<uint16_t> observers;
  tree->getClientIDList(observers);
  for (uint16_t observerId : observers) {
    // Tested after the move, so subscriptions the move itself changed are taken into account.
    if (target->isSubscribed(observerId)) continue;
    Client* observer = tree->getClient(observerId);
    for (uint16_t moved : movedClientIds) observer->m_clientPermHints.erase(moved);
  }
  return result;
}

ResultCode channelUnsubscribeKeepingHints(VirtualServer& server, uint16_t clientId,
                                          const std::vector<uint64_t>& channelIds,
                                          const CoreOperation& coreUnsubscribe) {
  VirtualServerBase::ServerLock lock(server);
  const ResultCode result = coreUnsubscribe();
  ChanClients* tree = server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  for (uint64_t channelId : channelIds) {
    Channel* channel = tree->getChannel(channelId);
    // An unknown channel is skipped so that the rest of the list is still cleaned up.
    if (channel == nullptr) continue;
    std::vector<uint16_t> inChannel;
    channel->getClientIDs(inChannel);
    for (uint16_t seen : inChannel) client->m_clientPermHints.erase(seen);
  }
  return result;
}
