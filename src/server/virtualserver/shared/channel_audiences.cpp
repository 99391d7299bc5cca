// What the channel operations share: who sits in a channel (voice clients
// live in the tree, ServerQuery sessions only name their channel in the
// online table) and telling every client.

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/text/command_builder.h"
#include "common/packet/outgoing_packet.h"
#include "server/virtualserver/virtualserver_kl3.h"

std::vector<uint16_t> VirtualServer::querySessionsIn(uint64_t channelId) {
  std::vector<uint16_t> sessions;
  for (uint16_t id : onlineClientIds()) {
    const OnlineClient* session = getClient(id);
    if (session != nullptr && session->channelId == channelId) sessions.push_back(id);
  }
  return sessions;
}

std::vector<uint16_t> VirtualServer::allClientIds() {
  std::vector<uint16_t> ids = onlineClientIds();
  if (ChanClients* tree = chanClients()) tree->getClientIDList(ids);
  return ids;
}

void VirtualServer::notifyEveryone(const CommandBuilder& builder, uint32_t notifyKind, uint64_t channelId) {
  ServerLock lock(*this);
  sendCommandToClients(builder, allClientIds(), notifyKind, channelId);
}
