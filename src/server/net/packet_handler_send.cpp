// Send side of PacketHandler_Base: packet ids, compression, fragments,
// encryption and the reliable window of command packets.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "server/net/packet_handler_base.h"

namespace {
// Numbers, seals and sends packets by two routes. Single packets go through sendToConnection:
// command types are compressed, split if too large, stored with the connection and sent by
// sendQueuedCommands as the window allows, while other types leave directly. Voice for many
// listeners goes through sendVoiceCopies, which reuses per-thread buffers and hands the
// transmission whole batches. On both routes the packet id is set before encryption, because the
// key and nonce belong to that id and generation, and any change to the body comes before both.
constexpr const char* kChannel = "PktHandler";

// Moves ownership to the derived type without a runtime check, so the caller must already know
// from the packet type that it is a resending packet.
std::unique_ptr<OutgoingResendingPacket> asResending(std::unique_ptr<OutgoingPacket> packet) {
  return std::unique_ptr<OutgoingResendingPacket>(static_cast<OutgoingResendingPacket*>(packet.release()));
}

}  // namespace

void PacketHandler_Base::sendPacketOfType(std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                                          PacketSendMode mode) {
  // The peer matters for packets sent before a client id exists, when the connection has to be
  // found by its address.
  const PeerEndpoint peer = packet->hasPeer() ? packet->getPeer() : PeerEndpoint();
  const uint16_t clientId = packet->getClientId();
  std::shared_ptr<Connection> connection = getConnection(clientId, peer);
  if (!connection || connection->isAborted()) return;
  sendToConnection(clientId, connection, std::move(packet), packetType, mode);
}

void PacketHandler_Base::sendToEndpoint(std::unique_ptr<OutgoingPacket> packet,
                                        const std::shared_ptr<GenericSocketData>& socketData,
                                        const PeerEndpoint& peer) {
  // Counted here because this path does not pass through prepareForSending, and before the move,
  // after which the packet is gone.
  countTraffic(SENT, packet->getType(), packet->getPacketSize());
  KL3_ASSERT(packet->getPacketSize() <= get_packet_mtu(peer.address().is_v6()), kChannel,
             "packet->getPacketSize() <= get_packet_mtu(endpoint.address().is_v6())");
  m_pTransmission->send(std::move(packet), socketData, peer);
}

void PacketHandler_Base::sendFragments(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                                       std::unique_ptr<OutgoingResendingPacket> packet, uint8_t packetType) {
  std::list<std::unique_ptr<OutgoingResendingPacket>> split = packet->split(connection->isIpv6());
  // The whole packet is freed before its fragments are queued, so both are not held longer than
  // needed.
  packet.reset();
  std::vector<std::unique_ptr<OutgoingResendingPacket>> fragments;
  fragments.reserve(split.size());
  for (std::unique_ptr<OutgoingResendingPacket>& fragment : split) fragments.push_back(std::move(fragment));
  if (queuePieces(clientId, connection, fragments, packetType)) sendQueuedCommands(connection);
}

// Numbers, seals and stores the pieces in order without sending them, which lets sendCommandCopies
// gather several connections into one batch. After false, pieces before the failing one have
// already been handed to the connection, and the caller must not go on to send.
bool PacketHandler_Base::queuePieces(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                                     std::vector<std::unique_ptr<OutgoingResendingPacket>>& pieces,
                                     uint8_t packetType) {
  const auto count = static_cast<uint32_t>(pieces.size());
  // One packet takes its id as any new packet does; fragments take theirs
  // in one step, so that they are consecutive.
  PacketSendMode mode = kSendNewPacket;
  uint16_t id = 0;
  int32_t generation = 0;
  if (count > 1) {
    // All ids are reserved in one call; taking them one by one would let another sender's command
    // land between two fragments.
    const Connection::PacketIdResult first = connection->getNextPacketIds(packetType, count);
    if (!first.ok) {
      logMessage("Declaring client " + std::to_string(clientId) +
                     " dead because we could not assign a packet ID. count: " + std::to_string(count),
                 LOG_INFO, kChannel, m_ServerID);
      connection->abortConnection();
      return false;
    }
    // Tells prepareForSending that the ids are already set, so it does not take new ones.
    mode = kSendNumberedPacket;
    id = first.packetId;
    generation = first.generation;
  }
  const std::optional<LocalPacketInfo> local = connection->getLocalPacketInfo();
  for (std::unique_ptr<OutgoingResendingPacket>& piece : pieces) {
    KL3_ASSERT(piece->getType() == packetType, kChannel, "packet->getType() == packetType");
    piece->setSourceAddress(local);
    if (count > 1) {
      piece->setPacketId(id, generation);
      // The 16-bit id wraps into the next generation: three pieces starting at 65534 in generation
      // 0 get 65534/0, 65535/0 and 0/1.
      if (++id == 0) ++generation;
    }
    if (!prepareForSending(connection, *piece, packetType, mode)) return false;
    if (!storeCommand(clientId, *connection, std::move(piece))) return false;
  }
  return true;
}

void PacketHandler_Base::sendToConnection(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                                          std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                                          PacketSendMode mode) {
  KL3_ASSERT(!mode.skipPacketIDBranding || packet->getType() == INIT1 || isResendingPacketType(packetType), kChannel,
             "!skipPacketIDBranding || packet->getType()==INIT1 || isResendingPacketType(packetType)");
  KL3_ASSERT(packet->getType() == packetType, kChannel, "packet->getType() == packetType");
  packet->setSourceAddress(connection->getLocalPacketInfo());
  const bool ipv6 = connection->isIpv6();

  if (isResendingPacketType(packetType)) {
    if (!mode.skipPacketIDBranding && connection->allowCompression()) {
      // Compression comes before the size test, as it may make the packet small enough to go out
      // whole.
      static_cast<OutgoingResendingPacket*>(packet.get())->compress(ipv6);
    }
    if (packet->getPacketSize() > get_packet_mtu(ipv6)) {
      // The packet is given away here; the fragments are numbered, sealed and stored by
      // queuePieces, so nothing below may touch it.
      sendFragments(clientId, connection, asResending(std::move(packet)), packetType);
      return;
    }
  }
  if (!prepareForSending(connection, *packet, packetType, mode)) return;
  // New command packets are not sent directly: they join the connection's queue, and
  // sendQueuedCommands sends what the window allows, which may be an older command or none.
  if (!mode.skipPacketIDBranding && isResendingPacketType(packetType)) {
    if (storeCommand(clientId, *connection, asResending(std::move(packet)))) sendQueuedCommands(connection);
    return;
  }
  connection->addSentStatistics(
      packetType, static_cast<uint64_t>(m_pTransmission->getPacketOverhead()) + packet->getPacketSize(), 1);
  // Copied first, because the packet that holds the address is moved away in the same call that
  // needs it.
  const PeerEndpoint peer = packet->getPeer();
  m_pTransmission->send(std::move(packet), connection->getSocketData(), peer);
}

// Gives the sealed command to the connection. Both refusals abort the connection, so callers have
// only to stop.
bool PacketHandler_Base::storeCommand(uint16_t clientId, Connection& connection,
                                      std::unique_ptr<OutgoingResendingPacket> command) {
  // Read once, so that the limit in the log line is the one that was applied.
  const uint64_t limit = queuedCommandLimit();
  switch (connection.storeOutgoingPacket(command, limit)) {
    case Connection::StoreResult::stored:
      return true;
    case Connection::StoreResult::overLimit:
      // Its queued commands are freed at once; the periodic step tells the
      // command layer and removes the client.
      logMessage("Declaring client " + std::to_string(clientId) + " dead because its queued commands passed " +
                     std::to_string(limit) + " bytes",
                 LOG_INFO, kChannel, m_ServerID);
      connection.abortConnection(Connection::AbortReason::queueLimit);
      return false;
    case Connection::StoreResult::refused:
      logMessage("Declaring client " + std::to_string(clientId) + " dead because send queue was full", LOG_INFO,
                 kChannel, m_ServerID);
      connection.abortConnection();
      return false;
  }
  return false;
}

// Makes a packet ready for the wire: trims it, addresses it, numbers it and seals it, in that
// order. False means it must not be sent; the connection is aborted only when no packet id could
// be had.
bool PacketHandler_Base::prepareForSending(const std::shared_ptr<Connection>& connection, OutgoingPacket& packet,
                                           uint8_t packetType, PacketSendMode mode) {
  const PeerEndpoint peer = connection->getPeerAddress();
  const bool ipv6 = peer.address().is_v6();
  if ((packetType == VOICE || packetType == VOICE_WHISPER) && !connection->allowVoiceTrailingByte() &&
      packet.hasFlag(kFlagTrailingByte)) {
    // Flag and length change together, since a receiver takes the byte's presence from the flag.
    // This has to precede encryption and the traffic count.
    packet.clearFlag(kFlagTrailingByte);
    packet.m_DataSize -= 1;
  }
  countTraffic(SENT, packetType, packet.getPacketSize());
  // A connection shutting down takes no new packets, but those that skip numbering still go out.
  if (connection->isShuttingDown() && !mode.skipPacketIDBranding) return false;

  packet.setPeer(peer);
  packet.setContext(connection->getSocketID());
  KL3_ASSERT(packet.getPacketSize() <= get_packet_mtu(ipv6) || packet.getType() == VOICE_WHISPER, kChannel,
             "packet->getPacketSize() <= get_packet_mtu(packet->getPeerAddr().is_v6()) || packet->getType() == "
             "VOICE_WHISPER");
  // These packets leave with the id and bytes they came with; nothing below may number or seal
  // them again.
  if (mode.skipPacketIDBranding) return true;
  if (mode.assignPacketId) {
    const Connection::PacketIdResult id = connection->getNextPacketId(packetType);
    if (!id.ok) {
      logMessage(
          "Declaring client " + std::to_string(packet.getClientId()) + " dead because we could not assign a packet ID.",
          LOG_INFO, kChannel, m_ServerID);
      connection->abortConnection();
      return false;
    }
    // The key lookup below reads the id and generation back from the packet, so they must be set
    // by now.
    packet.setPacketId(id.packetId, id.generation);
  }
  if (packet.hasFlag(kFlagUnencrypted)) {
    // The receiving side refuses unencrypted commands as well.
    KL3_ASSERT(!isResendingPacketType(packetType), kChannel, "!isResendingPacketType(packetType)");
    const auto tag = connection->getUnencryptedTag();
    // Overwrites the start of the packet with the connection's tag, the same place that
    // authenticate compares on arrival.
    std::memcpy(packet.data(), tag.data(), tag.size());
  } else {
    PacketKeyNonce keys;
    // Without keys the packet is dropped without a log line and the connection lives on.
    if (!connection->getPacketKeyNonce(ConnectionCrypto::kServerToClient, packet.getPacketId(), packetType,
                                       packet.getGeneration(), keys)) {
      return false;
    }
    packet.encrypt(keys.key(), keys.nonce(), ipv6);
  }
  // Recorded under the final id, since the matching PONG names the ping by that id.
  if (packetType == PING) connection->pingSent(packet.getPacketId());
  return true;
}

namespace {
// The copies of one voice packet on their way out, reused by every fan-out
// on this thread so a copy costs no allocation once its bytes have fitted.
struct VoiceCopyBatch {
  // Held by pointer so that each packet keeps its address when the vector grows; the datagrams
  // point at them.
  std::vector<std::unique_ptr<OutgoingVoicePacket>> packets;  // kept between fan-outs
  std::vector<OutgoingDatagram> datagrams;                    // of the fan-out being sealed
  // Overwritten for each receiver, so no datagram may point at its fields.
  Connection::VoiceCopyGrant grant;
  // Set during a fan-out, as a nested one on the same thread would overwrite packets not yet sent.
  bool busy = false;

  // Returns the slot after the last sealed copy. A slot counts as used only once its datagram is
  // added, so if the second of three receivers is refused, the third refills slot 1.
  OutgoingVoicePacket& next(const OutgoingVoicePacket& prototype, uint16_t receiverId) {
    const size_t used = datagrams.size();
    if (used == packets.size()) {
      packets.push_back(std::make_unique<OutgoingVoicePacket>(prototype, receiverId));
    } else {
      packets[used]->refill(prototype, receiverId);
    }
    return *packets[used];
  }
};
// One batch per thread means the buffers need no lock.
thread_local VoiceCopyBatch t_voiceCopies;
}  // namespace

// Does the work of prepareForSending for one voice copy, but from the grant alone: the connection
// is not asked again and no step can refuse the copy.
void PacketHandler_Base::sealVoiceCopy(OutgoingVoicePacket& copy, const Connection::VoiceCopyGrant& grant) {
  copy.setSourceAddress(grant.local);
  if (!grant.keepTrailingByte && copy.hasFlag(kFlagTrailingByte)) {
    copy.clearFlag(kFlagTrailingByte);
    copy.m_DataSize -= 1;
  }
  const bool ipv6 = grant.peer.address().is_v6();
  copy.setPeer(grant.peer);
  copy.setContext(grant.socketId);
  KL3_ASSERT(copy.getPacketSize() <= get_packet_mtu(ipv6) || copy.getType() == VOICE_WHISPER, kChannel,
             "voice copy within the MTU, or a whisper");
  // Id and keys come from the same grant and must stay together, or the receiver would derive
  // different keys and fail to open the copy.
  copy.setPacketId(grant.id.packetId, grant.id.generation);
  if (copy.hasFlag(kFlagUnencrypted)) {
    std::memcpy(copy.data(), grant.unencryptedTag.data(), grant.unencryptedTag.size());
  } else {
    copy.encrypt(grant.keys.key(), grant.keys.nonce(), ipv6);
  }
}

void PacketHandler_Base::sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                                         uint64_t serverId) {
  VoiceCopyBatch& batch = t_voiceCopies;
  // The base class version does not use the shared batch, so the copies in progress stay intact.
  if (batch.busy) {  // never expected: a send does not route voice
    TransmissionReceiveBase::sendVoiceCopies(voice, receivers, count, serverId);
    return;
  }
  batch.busy = true;
  const uint8_t packetType = voice.getType();
  const bool hasTrailingByte = voice.hasFlag(kFlagTrailingByte);
  const bool unencrypted = voice.hasFlag(kFlagUnencrypted);
  const auto overhead = static_cast<uint32_t>(m_pTransmission->getPacketOverhead());
  uint32_t sentBytes = 0;
  // Holds every receiver's connection (and with it its socket) until the
  // copies are sent.
  const std::shared_ptr<const ConnectionIndex::Table> connections = m_ClientConnections.table();
  // Also makes next() start again at slot 0, because it counts the datagrams.
  batch.datagrams.clear();
  batch.datagrams.reserve(count);
  // The first copy leaves alone as soon as it is sealed, so the first
  // listener does not wait for the others' copies; the rest leave together
  // in as few send calls as the kernel takes.
  // Each receiver's connection state is asked into the cache this many
  // copies ahead (see Connection::prefetchForVoiceCopy).
  constexpr size_t kPrefetchAhead = 4;
  // Covers the first receivers, which the main loop never looks ahead to. With 10 receivers this
  // takes 0 to 3, then pass 0 asks for 4 and pass 5 for 9.
  for (size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) {
    if (const Connection* ahead = ConnectionIndex::find(*connections, receivers[i])) ahead->prefetchForVoiceCopy();
  }
  for (size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) {
      if (const Connection* ahead = ConnectionIndex::find(*connections, receivers[i + kPrefetchAhead]))
        ahead->prefetchForVoiceCopy();
    }
    // The plain pointer stays valid because the table held above owns the connection.
    Connection* const connection = ConnectionIndex::find(*connections, receivers[i]);
    if (connection == nullptr) continue;
    OutgoingVoicePacket& copy = batch.next(voice, receivers[i]);
    const Connection::VoiceCopyResult granted = connection->grantVoiceCopy(
        packetType, copy.getPacketSize(), hasTrailingByte, unencrypted, overhead, batch.grant);
    if (granted == Connection::VOICE_COPY_NO_PACKET_ID) {
      logMessage("Declaring client " + std::to_string(receivers[i]) + " dead because we could not assign a packet ID.",
                 LOG_INFO, kChannel, m_ServerID);
      // Only this receiver is given up; the others still get their copies.
      connection->abortConnection();
      continue;
    }
    if (granted != Connection::VOICE_COPY_GRANTED) continue;
    sealVoiceCopy(copy, batch.grant);
    sentBytes += copy.getPacketSize();
    // The peer address is taken from the copy, not from the grant, which the next receiver
    // overwrites before the batch is sent.
    batch.datagrams.push_back(OutgoingDatagram{&copy, batch.grant.socketData, &copy.getPeer()});
    // True just once, right after the first copy is added, because refused receivers never reach
    // this line.
    if (batch.datagrams.size() == 1) m_pTransmission->sendBatch(batch.datagrams.data(), 1);
  }
  const size_t sealed = batch.datagrams.size();
  // Starts at the second datagram, the first having left already.
  if (sealed > 1) m_pTransmission->sendBatch(batch.datagrams.data() + 1, sealed - 1);
  // One call for the whole fan-out spares the shared counters an update per copy; countTraffic
  // adds the overhead for each packet itself.
  if (sealed != 0) countTraffic(SENT, packetType, static_cast<uint32_t>(sealed), sentBytes);
  batch.busy = false;
}

// Sends queued commands one at a time until the connection lets no more go. The lock covers only
// the taking of a packet and is released before the send, so other threads can use the connection
// meanwhile.
void PacketHandler_Base::sendQueuedCommands(const std::shared_ptr<Connection>& connection) {
  for (;;) {
    std::unique_ptr<OutgoingResendingPacket> packet;
    {
      ConnectionLock connectionLock(*connection);
      // A batch holds some of its packets yet; it sends these when it lets go.
      if (connection->isFlushHeld()) return;
      // Null means that nothing may leave now; commands still waiting are tried again when an
      // acknowledgement arrives.
      packet = connection->takeForSending(steadyNow(), static_cast<uint32_t>(m_pTransmission->getPacketOverhead()));
      if (!packet) return;
    }
    const PeerEndpoint peer = packet->getPeer();
    m_pTransmission->send(std::move(packet), connection->getSocketData(), peer);
  }
}
