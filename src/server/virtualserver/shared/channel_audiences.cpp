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
  for (const auto& [id, session] : onlineClientTable())
    if (session.channelId == channelId) sessions.push_back(id);
  return sessions;
}

std::unordered_map<uint64_t, uint32_t> VirtualServer::querySessionCounts() {
  std::unordered_map<uint64_t, uint32_t> counts;
  for (const auto& [id, session] : onlineClientTable()) ++counts[session.channelId];
  return counts;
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
