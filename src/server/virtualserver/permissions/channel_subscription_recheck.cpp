// Subscriptions that a client's powers no longer allow end after a channel's
// subscribe powers changed, for the subscribers outside that channel.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Compares a client's resolved subscribe power with the power the channel asks for, and prunes a
// channel's subscriber list by that test. The recheck holds the ServerLock from the channel lookup
// to the last notification; the test takes no lock of its own. The follow-up of a client move
// applies the same test to the channel that was left.
bool PermissionOperations::subscribePowerSuffices(uint64_t databaseId, uint64_t channelId) {
  constexpr uint32_t subscribePower = idOf(PermissionId::i_channel_subscribe_power);
  constexpr uint32_t neededSubscribePower = idOf(PermissionId::i_channel_needed_subscribe_power);
  // Equal powers are enough: with 50 needed, 50 keeps the subscription and 49 loses it.
  return resolveClientPermission(databaseId, channelId, subscribePower) >=
         resolveClientPermission(databaseId, channelId, neededSubscribePower);
}

void PermissionOperations::recheckChannelSubscriptions(uint64_t channelId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return;
  // Ids are copied out first, so the loop can unsubscribe clients without disturbing its own walk.
  std::vector<uint16_t> subscribers;
  channel->getSubscriberIDs(subscribers);
  for (uint16_t id : subscribers) {
    const Client* client = tree->getClient(id);
    if (client == nullptr || client->getChannel() == channel) continue;
    if (subscribePowerSuffices(client->getDatabaseID(), channelId)) continue;
    channel->unsubscribeClient(id).ignore();  // one of its subscribers: can't miss
    CommandBuilder unsubscribed("notifychannelunsubscribed");
    unsubscribed.addUInt64("cid", channelId);
    m_Server.sendCommandToClient(VirtualServer::makeCommandPacket(unsubscribed, id), NOTIFY_VOICE_ONLY, 0);
  }
}
