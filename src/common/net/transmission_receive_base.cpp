/*
 * Default transport behaviour, built on the one sendPacket each transport implements. Fan-outs
 * become one packet per receiver, and a command's records and result become command packets
 * addressed from the CommandAddress. Incoming datagrams are discarded unless a transport overrides
 * that.
 */
#include "common/net/transmission_receive_base.h"

#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"

void TransmissionReceiveBase::onDatagramReceived(std::unique_ptr<IncomingPacket> packet) { packet.reset(); }

void TransmissionReceiveBase::sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                                              uint64_t serverId) {
  for (size_t i = 0; i < count; ++i) sendPacket(std::make_unique<OutgoingVoicePacket>(voice, receivers[i]), serverId);
}

void TransmissionReceiveBase::sendCommandCopies(const OutgoingCommandPacket& command, const uint16_t* receivers,
                                                size_t count, uint64_t serverId) {
  for (size_t i = 0; i < count; ++i) {
    // sendPacket takes ownership and the client id is written into the packet, so each receiver
    // needs a copy of its own; `command` itself stays unchanged.
    auto copy = std::make_unique<OutgoingCommandPacket>(command);
    copy->setClientId(receivers[i]);
    sendPacket(std::move(copy), serverId);
  }
}

void TransmissionReceiveBase::sendCommandRecords(std::string_view records, const CommandAddress& to,
                                                 uint64_t serverId) {
  auto packet = std::make_unique<OutgoingCommandPacket>(records, to.clientId);
  packet->m_ConnectionId = to.connectionId;
  sendPacket(std::move(packet), serverId);
}

void TransmissionReceiveBase::sendCommandResult(const CommandReply& reply, const CommandAddress& to, bool closeAfter,
                                                uint64_t serverId) {
  const std::string line = reply.resultLine();
  std::unique_ptr<OutgoingCommandPacket> packet = to.clientId != 0
                                                      ? std::make_unique<OutgoingCommandPacket>(line, to.clientId)
                                                      : OutgoingCommandPacket::createForEndpoint(line, to.peer);
  // Both fields must be set before sendPacket, which takes the packet away. The close request
  // travels with the result, so the reply goes ahead of the closing.
  packet->m_CloseAfter = closeAfter;
  packet->m_ConnectionId = to.connectionId;
  sendPacket(std::move(packet), serverId);
}
