// Subscriptions that a client's powers no longer allow end after a
// channel's subscribe powers changed, for the clients outside it.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

struct SubscribeIds {
  const uint32_t power = getPermissionIdByName("i_channel_subscribe_power");
  const uint32_t neededPower = getPermissionIdByName("i_channel_needed_subscribe_power");
  const uint32_t maxSubscriptions = getPermissionIdByName("i_client_max_channel_subscriptions");
};

// The names are looked up on the first call only; initialisation of a local static is thread-safe,
// so later calls from any thread read the same finished ids.
const SubscribeIds& subscribeIds() {
  static const SubscribeIds ids;
  return ids;
}

}  // namespace

void VirtualServer::recheckChannelSubscriptions(uint64_t channelId) {
  const uint32_t subscribePower = subscribeIds().power;
  const uint32_t neededSubscribePower = subscribeIds().neededPower;
  // Held from the channel lookup to the last notice, so the powers compared and the subscriptions
  // ended belong to one state of the server.
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return;
  // The ids are copied out first because the loop removes subscribers from the same channel.
  std::vector<uint16_t> subscribers;
  channel->getSubscriberIDs(subscribers);
  for (uint16_t id : subscribers) {
    const Client* client = tree->getClient(id);
    // A client sitting in the channel keeps its subscription whatever its power.
    if (client == nullptr || client->getChannel() == channel) continue;
    const uint64_t databaseId = client->getDatabaseID();
    // A power equal to the needed power keeps the subscription.
    if (resolveClientPermission(databaseId, channelId, subscribePower) >=
        resolveClientPermission(databaseId, channelId, neededSubscribePower))
      continue;
    // Reached with a power below the needed one, such as 30 against 50; 50 against 50 was skipped
    // above. Just the client concerned is told, after its subscription has ended.
    channel->unsubscribeClient(id);
    CommandBuilder unsubscribed("notifychannelunsubscribed");
    unsubscribed.addUInt64("cid", channelId);
    sendCommandToClient(makeCommandPacket(unsubscribed, id), NOTIFY_VOICE_ONLY, 0);
  }
}
