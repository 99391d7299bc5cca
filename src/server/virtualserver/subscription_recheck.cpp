// Subscriptions that a client's powers no longer allow end after a move, for
// the channel each moved client left.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

struct SubscribeIds {
  const uint32_t power = getPermissionIdByName("i_channel_subscribe_power");
  const uint32_t neededPower = getPermissionIdByName("i_channel_needed_subscribe_power");
  const uint32_t maxSubscriptions = getPermissionIdByName("i_client_max_channel_subscriptions");
};

const SubscribeIds& subscribeIds() {
  static const SubscribeIds ids;
  return ids;
}

}  // namespace

uint32_t VirtualServer::recheckMovedClientSubscriptions(const std::vector<std::pair<uint16_t, uint64_t>>& movedFrom) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  for (const auto& [id, leftId] : movedFrom) {
    markClientChanged(id);
    Client* client = tree != nullptr ? tree->getClient(id) : nullptr;
    // ServerQuery sessions sit beside the tree and subscribe to nothing.
    if (client == nullptr || client->getChannel() == nullptr) continue;
    permissions().updateClientPermissionProperties(*client);
    permissions().refreshClientChannelProperties(*client, client->getChannel()->getChannelID());
    client->updateListEntry();

    const Channel* left = tree->getChannel(leftId);
    if (left == nullptr || !left->isSubscribed(id)) continue;
    const uint64_t databaseId = client->getDatabaseID();
    const uint64_t hereId = client->getChannel()->getChannelID();
    const int32_t maxSubscriptions =
        permissions().resolveClientPermission(databaseId, hereId, subscribeIds().maxSubscriptions);
    const bool mayWatch = permissions().resolveClientPermission(databaseId, leftId, subscribeIds().power) >=
                          permissions().resolveClientPermission(databaseId, leftId, subscribeIds().neededPower);
    const bool withinLimit =
        maxSubscriptions == -1 || static_cast<int64_t>(maxSubscriptions) >= static_cast<int64_t>(client->getSubscriptions().size());
    if (!mayWatch || !withinLimit) channels().channelUnsubscribe(id, {leftId});
  }
  return ERROR_ok;
}
