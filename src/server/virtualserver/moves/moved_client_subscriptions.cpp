// What follows a move for each moved client: its permission properties and
// channel properties for the new channel, a fresh list line, and the
// subscription of the channel it left ended once its powers or its
// subscription limit no longer allow it.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"

void ClientMoves::recheckMovedClientSubscriptions(const std::vector<std::pair<uint16_t, uint64_t>>& movedFrom) {
  constexpr uint32_t maxSubscriptionsId = idOf(PermissionId::i_client_max_channel_subscriptions);
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  for (const auto& [id, leftId] : movedFrom) {
    m_Server.markClientChanged(id);
    Client* client = tree != nullptr ? tree->getClient(id) : nullptr;
    // ServerQuery sessions sit beside the tree and subscribe to nothing.
    if (client == nullptr || client->getChannel() == nullptr) continue;
    const uint64_t hereId = client->getChannel()->getChannelID();
    m_Server.permissions().assignRightsProperties(*client, client->getDatabaseID(), hereId);
    m_Server.permissions().refreshClientChannelProperties(*client, hereId);
    client->updateListEntry();

    const Channel* left = tree->getChannel(leftId);
    if (left == nullptr || !left->isSubscribed(id)) continue;
    const uint64_t databaseId = client->getDatabaseID();
    const int32_t maxSubscriptions =
        m_Server.permissions().resolveClientPermission(databaseId, hereId, maxSubscriptionsId);
    const bool mayWatch = m_Server.permissions().subscribePowerSuffices(databaseId, leftId);
    const bool withinLimit = maxSubscriptions == -1 || static_cast<int64_t>(maxSubscriptions) >=
                                                           static_cast<int64_t>(client->getSubscriptions().size());
    // Both known, under the lock: the unsubscribe can't miss.
    if (!mayWatch || !withinLimit) m_Server.channels().channelUnsubscribe(id, {leftId}).ignore();
  }
}
