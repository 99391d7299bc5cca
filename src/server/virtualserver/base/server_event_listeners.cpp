/*
 * Tells ServerQuery clients that registered for channel events about clients leaving and moving.
 * Receivers of a move are picked under one ServerLock, and the sends come after that lock's scope,
 * working from the copied id lists.
 */
#include "server/virtualserver/base/server_event_listeners.h"

#include <algorithm>

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

bool contains(const std::vector<uint16_t>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void sendTo(VirtualServer& server, const std::vector<uint16_t>& receivers, const CommandBuilder& notify, uint32_t kind,
            uint64_t channelId) {
  server.sendCommandToClients(notify, receivers, kind, channelId);
}

}  // namespace

// The caller keeps the lock for the whole loop: the ids and the getClient lookups then see the
// same online table, so the pointer is used without a null check.
std::vector<uint16_t> queryEventListeners(VirtualServer& server, uint32_t kind, uint64_t channelId)
    REQUIRES(server.serverMutex()) {
  std::vector<uint16_t> listeners;
  for (uint16_t id : server.onlineClientIds()) {
    const VirtualServerBase::OnlineClient* client = server.getClient(id);
    if (!client->isQuery) continue;
    // The answer comes back through veto, so a client is listed unless the call sets it.
    bool veto = false;
    server.wantsServerNotify(*client, veto, kind, channelId);
    if (!veto) listeners.push_back(id);
  }
  return listeners;
}

void notifyClientLeftListeners(VirtualServer& server, uint16_t leavingClientId, uint64_t channelId,
                               const CommandBuilder& notify) {
  // Once its registrations are gone the leaving client is in no list.
  {
    VirtualServerBase::ServerLock lock(server);
    server.unregisterServerNotify(leavingClientId, true);
  }
  server.notifyChannelEventListeners(channelId, notify);
}

// Target listeners get the notify of every source, source listeners only that of their own. With
// moves from 3 and 4 into 10, a client listening on 10 and 3 gets both notifies from the first
// loop and is left out of the list for 3, so nothing reaches it twice.
void notifyServerEventListeners(VirtualServer& server, const std::map<uint64_t, CommandBuilder>& movesBySource,
                                uint64_t targetChannelId) {
  std::vector<uint16_t> targetListeners;
  std::map<uint64_t, std::vector<uint16_t>> sourceListeners;
  {
    VirtualServerBase::ServerLock lock(server);
    targetListeners = queryEventListeners(server, NOTIFY_CHANNEL, targetChannelId);
    for (const auto& [source, notify] : movesBySource) {
      // Creates the entry even if nobody listens, leaving an empty list for the send loop.
      std::vector<uint16_t>& listeners = sourceListeners[source];
      for (uint16_t id : queryEventListeners(server, NOTIFY_CHANNEL, source))
        if (!contains(targetListeners, id)) listeners.push_back(id);
    }
  }
  for (const auto& [source, notify] : movesBySource)
    sendTo(server, targetListeners, notify, NOTIFY_CHANNEL, targetChannelId);
  for (const auto& [source, notify] : movesBySource)
    sendTo(server, sourceListeners[source], notify, NOTIFY_CHANNEL, source);
}
