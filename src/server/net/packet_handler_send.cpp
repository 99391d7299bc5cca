// Send side of PacketHandler_Base: packet ids, compression, fragments,
// encryption and the reliable window of command packets.

#include <array>
#include <string>
#include <vector>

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
  const bool ipv6 = connection->isIpv6();

  if (isResendingPacketType(packetType)) {
    if (!skipPacketIDBranding && connection->allowCompression()) {
      static_cast<OutgoingResendingPacket*>(packet.get())->compress(ipv6);
    }
    if (packet->getPacketSize() > get_packet_mtu(ipv6)) {
      sendFragments(clientId, connection, asResending(std::move(packet)), packetType);
      return;
    }
  }
  if (!prepareForSending(connection, *packet, packetType, skipPacketIDBranding, assignPacketId)) return;
  if (!skipPacketIDBranding && isResendingPacketType(packetType)) {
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
  connection->addSentStatistics(packetType, static_cast<uint64_t>(m_pTransmission->getPacketOverhead()) +
                                                packet->getPacketSize(),
                                1);
  const PeerEndpoint peer = packet->getPeer();
  m_pTransmission->send(std::move(packet), connection->getSocketData(), peer);
}

bool PacketHandler_Base::prepareForSending(const std::shared_ptr<Connection>& connection, OutgoingPacket& packet,
                                           uint8_t packetType, bool skipPacketIDBranding, bool assignPacketId) {
  const PeerEndpoint peer = connection->getPeerAddress();
  const bool ipv6 = peer.address().is_v6();
  if ((packetType == VOICE || packetType == VOICE_WHISPER) && !connection->allowVoiceTrailingByte() &&
      packet.hasFlag(kFlagTrailingByte)) {
    packet.clearFlag(kFlagTrailingByte);
    packet.m_DataSize -= 1;
  }
  countTraffic(SENT, packetType, packet.getPacketSize());
  if (connection->isShuttingDown() && !skipPacketIDBranding) return false;

  packet.setPeer(peer);
  packet.setContext(connection->getSocketID());
  KL3_ASSERT(packet.getPacketSize() <= get_packet_mtu(ipv6) || packet.getType() == VOICE_WHISPER, kChannel,
             "packet->getPacketSize() <= get_packet_mtu(packet->getPeerAddr().is_v6()) || packet->getType() == "
             "VOICE_WHISPER");
  if (skipPacketIDBranding) return true;
  if (assignPacketId) {
    const Connection::PacketIdResult id = connection->getNextPacketId(packetType);
    if (!id.ok) {
      logMessage("Declaring client " + std::to_string(packet.getClientId()) +
                     " dead because we could not assign a packet ID.",
                 LOG_INFO, kChannel, m_ServerID);
      connection->abortConnection();
      return false;
    }
    packet.setPacketId(id.packetId, id.generation);
  }
  if (packet.hasFlag(kFlagUnencrypted)) {
    KL3_ASSERT(!isResendingPacketType(packetType), kChannel, "!isResendingPacketType(packetType)");
    const auto tag = connection->getUnencryptedTag();
    std::memcpy(packet.data(), tag.data(), tag.size());
  } else {
    PacketKeyNonce keys;
    if (!connection->getPacketKeyNonce(ConnectionCrypto::kServerToClient, packet.getPacketId(), packetType,
                                       packet.getGeneration(), keys)) {
      return false;
    }
    packet.encrypt(keys.key(), keys.nonce(), ipv6);
  }
  if (packetType == PING) connection->pingSent(packet.getPacketId());
  return true;
}

namespace {
// The copies of one voice packet on their way out, reused by every fan-out
// on this thread so a copy costs no allocation once its bytes have fitted.
struct VoiceCopyBatch {
  static constexpr size_t kLimit = 64;
  std::vector<std::unique_ptr<OutgoingVoicePacket>> packets;  // kept between fan-outs
  std::array<std::shared_ptr<Connection>, kLimit> connections;  // keep each socket alive until sent
  std::array<OutgoingDatagram, kLimit> datagrams;
  size_t used = 0;
  bool busy = false;

  OutgoingVoicePacket& next(const OutgoingVoicePacket& prototype, uint16_t receiverId) {
    if (used == packets.size()) {
      packets.push_back(std::make_unique<OutgoingVoicePacket>(prototype, receiverId));
    } else {
      packets[used]->refill(prototype, receiverId);
    }
    return *packets[used];
  }
};
thread_local VoiceCopyBatch t_voiceCopies;
}  // namespace

void PacketHandler_Base::sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                                         uint64_t serverId) {
  VoiceCopyBatch& batch = t_voiceCopies;
  if (batch.busy) {  // never expected: a send does not route voice
    TransmissionReceiveBase::sendVoiceCopies(voice, receivers, count, serverId);
    return;
  }
  batch.busy = true;
  const uint8_t packetType = voice.getType();
  const uint64_t overhead = static_cast<uint64_t>(m_pTransmission->getPacketOverhead());
  auto flush = [&] {
    m_pTransmission->sendBatch(batch.datagrams.data(), batch.used);
    for (size_t i = 0; i < batch.used; ++i) batch.connections[i].reset();
    batch.used = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<Connection> connection = findConnection(receivers[i]);
    if (!connection || connection->isAborted()) continue;
    OutgoingVoicePacket& copy = batch.next(voice, receivers[i]);
    copy.setSourceAddress(connection->getLocalPacketInfo());
    if (!prepareForSending(connection, copy, packetType, false, true)) continue;
    connection->addSentStatistics(packetType, overhead + copy.getPacketSize(), 1);
    batch.datagrams[batch.used] = OutgoingDatagram{&copy, connection->getSocketData().get(), &copy.getPeer()};
    batch.connections[batch.used] = std::move(connection);
    if (++batch.used == VoiceCopyBatch::kLimit) flush();
  }
  flush();
  batch.busy = false;
}

void PacketHandler_Base::sendQueuedCommands(const std::shared_ptr<Connection>& connection) {
  for (;;) {
    std::unique_ptr<OutgoingResendingPacket> packet;
    {
      LockGuard queueLock(m_ResendQueue.mutex());
      ConnectionLock connectionLock(*connection);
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
