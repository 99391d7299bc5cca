// Two small steps the records operations and others share: a one-field
// reply for a ServerQuery invoker, and the address a voice client connects
// from.

#include <memory>
#include <string>
#include <string_view>

#include "common/connection/connection.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "server/net/packet_handler_base.h"
#include "server/virtualserver/virtualserver_kl3.h"

void VirtualServer::sendQueryReplyValue(uint16_t invokerId, std::string_view key, std::string_view value) {
  const OnlineClient* listed = getClient(invokerId);
  if (listed == nullptr || !listed->isQuery) return;
  CommandBuilder reply;
  reply.addKeyValue(key, value, true);
  sendCommandToClient(makeCommandPacket(reply, invokerId), NOTIFY_REPLY, 0);
}

std::string VirtualServer::peerAddressText(uint16_t clientId) {
  auto* handler = dynamic_cast<PacketHandler_Base*>(getPacketHandler());
  if (handler == nullptr) return {};
  std::shared_ptr<Connection> connection = handler->findConnection(clientId);
  if (!connection) return {};
  return connection->getPeerAddress().address().to_string();
}
