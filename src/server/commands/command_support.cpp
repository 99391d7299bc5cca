#include "server/commands/command_support.h"

#include "common/command_builder.h"
#include "common/command_escape.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/parameter_parser.h"
#include "common/permission_ids.h"
#include "server/serverparser.h"

void sendCommandReplyText(std::string_view text, const IncomingPacket& packet, TransmissionReceiveBase& receive,
                          uint64_t serverId) {
  if (text.empty()) return;
  auto reply = std::make_unique<OutgoingCommandPacket>(text, packet.getClientId());
  reply->m_ConnectionId = packet.m_ConnectionId;
  receive.sendPacket(std::move(reply), serverId);
}

void sendCommandReply(const CommandBuilder& reply, const IncomingPacket& packet, TransmissionReceiveBase& receive,
                      uint64_t serverId) {
  sendCommandReplyText(reply.str(), packet, receive, serverId);
}

std::string wholeTokenAt(const ParameterParser& command, uint32_t index) {
  if (index >= command.getParamCount()) return {};
  const std::string_view line = command.getText();
  const std::string_view name = command.getNameAt(index);
  const char* begin = name.data();
  const char* end = line.data() + line.size();
  const char* stop = begin;
  while (stop < end && *stop != ' ' && *stop != '|') ++stop;
  return unescapeCommandString(std::string_view(begin, static_cast<size_t>(stop - begin)));
}

bool invokerHolds(ServerParser& parser, VirtualServer* server, const IncomingPacket& packet,
                  const TransmissionReceiveBase& receive, std::string_view permissionName) {
  const uint32_t id = getPermissionIdByName(permissionName);
  return parser.invokerPermission(server, packet, receive, id) != 0;
}

void setPacketClientId(IncomingPacket& packet, uint16_t clientId) {
  if (packet.getPacketSize() < 12) return;
  packet.data()[10] = static_cast<uint8_t>(clientId >> 8);
  packet.data()[11] = static_cast<uint8_t>(clientId & 0xFF);
}

void resetSessionIds(IncomingPacket& packet, TransmissionReceiveBase& receive) {
  receive.setClientID(0, packet.m_ConnectionId);
  receive.setServerID(0, packet.m_ConnectionId);
  setPacketClientId(packet, 0);
}
