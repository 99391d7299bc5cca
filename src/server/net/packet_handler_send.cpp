// Send side of PacketHandler_Base: packet ids, compression, fragments,
// encryption and the reliable window of command packets.

#include <string>

#include "log/log.h"
#include "server/net/packet_handler_base.h"

namespace {
constexpr const char* kChannel = "PktHandler";

std::unique_ptr<OutgoingResendingPacket> asResending(std::unique_ptr<OutgoingPacket> packet) {
  return std::unique_ptr<OutgoingResendingPacket>(static_cast<OutgoingResendingPacket*>(packet.release()));
}

}  // namespace

void PacketHandler_Base::sendPacketOfType(std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                                          bool skipPacketIDBranding, bool assignPacketId) {
  const PeerEndpoint peer = packet->hasPeer() ? packet->getPeer() : PeerEndpoint();
  const uint16_t clientId = packet->getClientId();
  std::shared_ptr<Connection> connection = getConnection(clientId, peer);
  if (!connection || connection->isAborted()) return;
  sendToConnection(clientId, connection, std::move(packet), packetType, skipPacketIDBranding, assignPacketId);
}

void PacketHandler_Base::sendToEndpoint(std::unique_ptr<OutgoingPacket> packet,
                                        const std::shared_ptr<GenericSocketData>& socketData,
                                        const PeerEndpoint& peer) {
  countTraffic(SENT, packet->getType(), packet->getPacketSize());
  KL3_ASSERT(packet->getPacketSize() <= get_packet_mtu(peer.address().is_v6()), kChannel,
             "packet->getPacketSize() <= get_packet_mtu(endpoint.address().is_v6())");
  m_pTransmission->send(std::move(packet), socketData, peer);
}

void PacketHandler_Base::sendFragments(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                                       std::unique_ptr<OutgoingResendingPacket> packet, uint8_t packetType) {
  std::list<std::unique_ptr<OutgoingResendingPacket>> fragments = packet->split(connection->isIpv6());
  packet.reset();
  const auto count = static_cast<uint32_t>(fragments.size());
  const Connection::PacketIdResult first = connection->getNextPacketIds(packetType, count);
  if (!first.ok) {
    logMessage("Declaring client " + std::to_string(clientId) +
                   " dead because we could not assign a packet ID. count: " + std::to_string(count),
               LOG_INFO, kChannel, m_ServerID);
    connection->abortConnection();
    return;
  }
  uint16_t id = first.packetId;
  int32_t generation = first.generation;
  for (std::unique_ptr<OutgoingResendingPacket>& fragment : fragments) {
    fragment->setPacketId(id, generation);
    if (++id == 0) ++generation;
    sendToConnection(clientId, connection, std::move(fragment), packetType, false, false);
  }
}

void PacketHandler_Base::sendToConnection(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                                          std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                                          bool skipPacketIDBranding, bool assignPacketId) {
  KL3_ASSERT(!skipPacketIDBranding || packet->getType() == INIT1 || isResendingPacketType(packetType), kChannel,
             "!skipPacketIDBranding || packet->getType()==INIT1 || isResendingPacketType(packetType)");
  KL3_ASSERT(packet->getType() == packetType, kChannel, "packet->getType() == packetType");
  packet->setSourceAddress(connection->getLocalPacketInfo());
  const PeerEndpoint peer = connection->getPeerAddress();
  const bool ipv6 = peer.address().is_v6();

  if (isResendingPacketType(packetType)) {
    if (!skipPacketIDBranding && connection->allowCompression()) {
      static_cast<OutgoingResendingPacket*>(packet.get())->compress(ipv6);
    }
    if (packet->getPacketSize() > get_packet_mtu(ipv6)) {
      sendFragments(clientId, connection, asResending(std::move(packet)), packetType);
      return;
    }
  }
  if ((packetType == VOICE || packetType == VOICE_WHISPER) && !connection->allowVoiceTrailingByte() &&
      packet->hasFlag(kFlagTrailingByte)) {
    packet->clearFlag(kFlagTrailingByte);
    packet->m_DataSize -= 1;
  }
  countTraffic(SENT, packetType, packet->getPacketSize());
  if (connection->isShuttingDown() && !skipPacketIDBranding) return;

  packet->setPeer(peer);
  packet->setContext(connection->getSocketID());
  KL3_ASSERT(packet->getPacketSize() <= get_packet_mtu(ipv6) || packet->getType() == VOICE_WHISPER, kChannel,
             "packet->getPacketSize() <= get_packet_mtu(packet->getPeerAddr().is_v6()) || packet->getType() == "
             "VOICE_WHISPER");

  if (!skipPacketIDBranding) {
    if (assignPacketId) {
      const Connection::PacketIdResult id = connection->getNextPacketId(packetType);
      if (!id.ok) {
        logMessage("Declaring client " + std::to_string(packet->getClientId()) +
                       " dead because we could not assign a packet ID.",
                   LOG_INFO, kChannel, m_ServerID);
        connection->abortConnection();
        return;
      }
      packet->setPacketId(id.packetId, id.generation);
    }
    if (packet->hasFlag(kFlagUnencrypted)) {
      KL3_ASSERT(!isResendingPacketType(packetType), kChannel, "!isResendingPacketType(packetType)");
      const auto tag = connection->getUnencryptedTag();
      std::memcpy(packet->data(), tag.data(), tag.size());
    } else {
      PacketKeyNonce keys;
      if (!connection->getPacketKeyNonce(ConnectionCrypto::kServerToClient, packet->getPacketId(), packetType,
                                         packet->getGeneration(), keys)) {
        return;
      }
      packet->encrypt(keys.key(), keys.nonce(), ipv6);
    }
    if (packetType == PING) connection->pingSent(packet->getPacketId());
    if (isResendingPacketType(packetType)) {
      std::unique_ptr<OutgoingResendingPacket> command = asResending(std::move(packet));
      if (!connection->storeOutgoingPacket(command)) {
        logMessage("Declaring client " + std::to_string(clientId) + " dead because send queue was full", LOG_INFO,
                   kChannel, m_ServerID);
        connection->abortConnection();
        return;
      }
      sendQueuedCommands(connection);
      return;
    }
  }
  connection->addSentStatistics(packetType, static_cast<uint64_t>(m_pTransmission->getPacketOverhead()) +
                                                packet->getPacketSize(),
                                1);
  m_pTransmission->send(std::move(packet), connection->getSocketData(), peer);
}

void PacketHandler_Base::sendQueuedCommands(const std::shared_ptr<Connection>& connection) {
  for (;;) {
    std::unique_ptr<OutgoingResendingPacket> packet;
    {
      std::lock_guard queueLock(m_ResendQueue.mutex());
      auto connectionLock = connection->lock();
      packet = connection->takeNextPacketToSend(COMMAND);
      if (!packet) packet = connection->takeNextPacketToSend(COMMAND_LOW);
      if (!packet) return;
      m_ResendQueue.add(*connection, copyForResend(*packet), steadyNow());
      connection->addSentStatistics(
          packet->getType(), static_cast<uint64_t>(m_pTransmission->getPacketOverhead()) + packet->getPacketSize(), 1);
    }
    const PeerEndpoint peer = packet->getPeer();
    m_pTransmission->send(std::move(packet), connection->getSocketData(), peer);
  }
}
