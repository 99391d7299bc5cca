// Receive side of PacketHandler_Base: from one datagram to commands and voice
// handed to the command receiver, acknowledgements, pongs and the replay of
// packets that arrived before the key exchange completed.

#include "common/net/sc_body.h"
#include "log/log.h"
#include "server/net/packet_handler_base.h"

namespace {
// Takes one datagram through to its effect on a connection. Each is counted, matched to a
// connection, given a generation, opened by authenticate and reported to the connection before a
// switch on its type acts on it. The order matters: keys depend on the generation, the voice
// checks read bytes that are clear only after decryption, and the connection's address and
// statistics change only for packets that authenticated. Commands are acknowledged, stored and
// then drained in a loop, while acknowledgements free the send window. Packets cached during the
// key exchange run through the same path again once it completes.
constexpr const char* kChannel = "PktHandler";

// Frame count and size checks of VOICE and VOICE_WHISPER; false drops the
// packet without a log line.
bool isSaneVoicePacket(const IncomingPacket& packet) {
  const uint8_t* data = packet.data();
  const uint32_t size = packet.getPacketSize();
  const uint32_t frameByte = packet.hasFlag(kFlagFrameCount) ? 1 : 0;
  const uint32_t trailing = packet.hasFlag(kFlagTrailingByte) ? 1 : 0;
  // This bound keeps the frame byte read below inside the packet and the unsigned subtraction at
  // the end from wrapping.
  if (size < kVoiceHeaderSize + frameByte + trailing) return false;
  const uint8_t codec = data[kVoiceCodecOffset] & kVoiceCodecMask;
  // Without a frame count byte the packet counts as one frame, so the remainder tests below then
  // pass for any size.
  uint32_t frames = 1;
  if (frameByte != 0) {
    const uint8_t byte = data[kVoiceFrameByteOffset];
    frames = codec == CODEC_CELT_MONO ? (byte & kCeltFrameMask) : byte;
  }
  if (frames == 0) return false;
  // Most frames one packet of each codec may carry (none for the ids no codec has).
  constexpr uint32_t kMaxFrames[kVoiceCodecMask + 1] = {80, 48, 43, 6, 6, 6, 0, 0};
  // The mask keeps codec within the table. An entry of 0 refuses its codec outright, because
  // frames is at least 1 here.
  if (frames > kMaxFrames[codec]) return false;
  if (packet.getType() == VOICE_WHISPER) {
    // The header has to fit before the whisper data size, which is what lies behind it, means
    // anything.
    if (packet.getWhisperHeaderSize() > size) return false;
    return packet.getWhisperDataSize() % frames == 0;
  }
  // The frames must share the payload evenly: with 3 frames, 60 bytes after the header and frame
  // byte pass and 61 are dropped.
  return (size - kVoiceHeaderSize - frameByte - trailing) % frames == 0;
}

bool isCommandType(uint8_t type) { return type == COMMAND || type == COMMAND_LOW; }
}  // namespace

void PacketHandler_Base::countTraffic(Direction direction, uint8_t type, uint32_t size) {
  countTraffic(direction, type, 1, size);
}

void PacketHandler_Base::countTraffic(Direction direction, uint8_t type, uint32_t packets, uint32_t bytes) {
  TrafficCounters& counters = m_Traffic[direction];
  counters.packets[type].fetch_add(packets, std::memory_order_relaxed);
  // The overhead is added once per packet. Were it 28, 3 packets of 300 bytes in total would add
  // 384.
  counters.bytes[type].fetch_add(static_cast<uint32_t>(m_pTransmission->getPacketOverhead()) * packets + bytes,
                                 std::memory_order_relaxed);
}

void PacketHandler_Base::onDatagramReceived(std::unique_ptr<IncomingPacket> packet) {
  const bool valid = packet->isValid();
  // An invalid packet has no type to rely on, yet countTraffic indexes its counters by type, so it
  // is counted as a PING before being dropped.
  const uint8_t type = valid ? packet->getType() : static_cast<uint8_t>(PING);
  countTraffic(RECEIVED, type, packet->getPacketSize());
  if (!valid) return;
  if (type == INIT1) {
    onInitPacket(*packet);
    return;
  }
  if (type == COMMAND && !packet->hasFlag(kFlagNewProtocol)) return;

  std::shared_ptr<Connection> connection = getConnection(packet->getClientId(), packet->getPeer());
  if (!connection || connection->isAborted()) return;
  receiveForConnection(connection, packet);
  // Tried after every packet, since the one just handled may have completed the key exchange that
  // the cached ones wait for.
  replayCachedPackets(*connection);
}

void PacketHandler_Base::receiveForConnection(const std::shared_ptr<Connection>& connection,
                                              std::unique_ptr<IncomingPacket>& packet) {
  const uint8_t type = packet->getType();
  const uint16_t packetId = packet->getPacketId();
  // Must be set before authenticate, which picks the decryption keys by packet id, type and
  // generation. A negative result drops the packet.
  const int32_t generation = connection->getIncomingGeneration(packetId, type);
  if (generation < 0) return;
  packet->setGeneration(generation);

  // Received commands wait while our own commands fill the window.
  if (isCommandType(type) && connection->isCommandWindowFull()) return;
  // Only COMMAND and ACK may arrive before the key exchange is complete and a client id is
  // assigned; the other types need both.
  if (type != COMMAND && type != ACK && !(connection->isCryptoInitComplete() && connection->hasClientID())) return;
  if (!authenticate(*connection, packet)) return;

  if ((type == VOICE || type == VOICE_WHISPER) && !isSaneVoicePacket(*packet)) return;

  const int received = connection->receivedPacket(
      type, packetId, static_cast<uint32_t>(m_pTransmission->getPacketOverhead()) + packet->getPacketSize(),
      packet->getPeer(), packet->getLocalInfo());
  if (received == Connection::RECEIVED_EXCEPTION || received == Connection::RECEIVED_IGNORED) return;
  // The packet that revealed the new address is still handled normally below.
  if (received == Connection::RECEIVED_NEW_ADDRESS) passInternalCommand(*connection, "dummy_newip");

  switch (type) {
    case COMMAND:
    case COMMAND_LOW:
      receiveCommand(connection, std::move(packet));
      return;
    case VOICE:
      m_pCommandReceiver->onVoicePacket(std::move(packet), *this, m_ServerID);
      return;
    case VOICE_WHISPER:
      if (packet->getPacketSize() < packet->getWhisperHeaderSize()) {
        connection->warnDiscarded("Invalid Voice Packet received, dropping");
        return;
      }
      m_pCommandReceiver->onVoiceWhisperPacket(std::move(packet), *this, m_ServerID);
      return;
    case PING:
      sendPacketOfType(std::make_unique<OutgoingPongPacket>(packetId, connection->getClientID(),
                                                            connection->confirmationsUnencrypted()),
                       PONG, kSendNewPacket);
      return;
    case PONG:
      connection->receivedPong(readBE16(packet->data() + kClientHeaderSize));
      return;
    case ACK:
    case ACK_LOW:
      receiveAck(connection, *packet);
      return;
    default:
      KL3_ASSERT(false, kChannel, "");
  }
}

// Returns true once the packet may be used. False means the caller must stop, though the packet
// may have been cached for a later replay.
bool PacketHandler_Base::authenticate(Connection& connection, std::unique_ptr<IncomingPacket>& packet) {
  const uint8_t type = packet->getType();
  if (packet->hasFlag(kFlagUnencrypted)) {
    // Commands must be encrypted; the other types may carry the connection's tag at the packet
    // start instead.
    if (isCommandType(type)) return false;
    const auto tag = connection.getUnencryptedTag();
    return std::memcmp(packet->data(), tag.data(), tag.size()) == 0;
  }
  const uint16_t packetId = packet->getPacketId();
  const PacketKeyNonce keys = connection.getDecryptKeyNonce(packetId, type, packet->getGeneration());
  if (keys.state == PacketKeyNonce::NONE) return false;
  // The further attempts below work on the same packet, so they rely on a failed decrypt leaving
  // its bytes as they were.
  if (packet->decrypt(keys.key(), keys.nonce())) return true;

  if (type == COMMAND) {
    if (keys.state == PacketKeyNonce::INITIAL) {
      connection.cachePacket(packet);  // under the connection keys, ahead of clientek
      return false;
    }
    // A resent clientek (its ACK got lost) still carries the fixed key at the
    // switch id; opened here it is acknowledged again as a duplicate.
    return connection.isKeySwitchPacket(packetId, packet->getGeneration()) && packet->decrypt(nullptr, nullptr);
  }
  if (type == ACK) {
    // An ACK may still be under the fixed key although the connection has derived its own, so that
    // key is tried before the packet is cached.
    if (keys.state == PacketKeyNonce::DERIVED && packet->decrypt(nullptr, nullptr)) return true;
    connection.cachePacket(packet);
  }
  return false;
}

void PacketHandler_Base::receiveCommand(const std::shared_ptr<Connection>& connection,
                                        std::unique_ptr<IncomingPacket> packet) {
  const uint8_t type = packet->getType();
  const uint16_t packetId = packet->getPacketId();
  // A command that would not fit the store is not acknowledged, so the
  // client sends it again once the store has room.
  if (!connection->isDuplicateCommand(type, packetId) &&
      !connection->canStoreIncomingCommand(type, packetId, packet->getPacketSize())) {
    return;
  }
  if (connection->hasClientID()) {
    const bool unencrypted = connection->confirmationsUnencrypted();
    const uint16_t clientId = connection->getClientID();
    if (type == COMMAND) {
      sendPacketOfType(std::make_unique<OutgoingAckPacket>(packetId, clientId, unencrypted), ACK, kSendNewPacket);
    } else {
      sendPacketOfType(std::make_unique<OutgoingAckLowPacket>(packetId, clientId, unencrypted), ACK_LOW,
                       kSendNewPacket);
    }
  } else {
    // Only COMMAND gets here, as COMMAND_LOW is dropped earlier without a client id. With id 0,
    // the peer address is what lets sendPacketOfType find the connection.
    auto ack = std::make_unique<OutgoingAckPacket>(packetId, 0, false);
    ack->setPeer(connection->getPeerAddress());
    sendPacketOfType(std::move(ack), ACK, kSendNewPacket);
  }

  if (!connection->storeIncomingCommand(std::move(packet), type, packetId)) return;
  // One packet may release no command or several. Each command taken here must be matched by one
  // commandProcessed call, on every way out of the loop body.
  while (std::unique_ptr<IncomingPacket> command = connection->getNextIncomingCommand(type)) {
    // Asked again for each command, because handling an earlier one may have given the connection
    // its client id.
    if (!connection->hasClientID()) {
      connection->setLastReceiveTime();
      if (onCommandBeforeLogin(connection, command)) {
        connection->commandProcessed(type);
        return;
      }
    }
    // A "dummy_" line a client typed goes on like any other: it lacks the
    // server-made flag, so the command layer answers it as unknown.
    if (connection->isShuttingDown()) {
      // During shutdown commands are dropped but still marked as processed.
      command.reset();
    } else {
      passCommand(std::move(command));
    }
    connection->commandProcessed(type);
  }
}

void PacketHandler_Base::receiveAck(const std::shared_ptr<Connection>& connection, const IncomingPacket& packet) {
  const uint8_t type = packet.getType();
  if (type == ACK && packet.getClientId() == 0 && connection->hasClientID()) connection->setLastReceiveTime();
  const uint8_t ackedType = type == ACK ? COMMAND : COMMAND_LOW;
  const uint16_t ackedId = readBE16(packet.data() + kClientHeaderSize);
  // A removed command may make room in the window, so waiting commands get their chance at once.
  if (connection->removeAcked(ackedType, ackedId)) {
    sendQueuedCommands(connection);
  }
  // Checked after every acknowledgement, since this one may have been the last that the shutdown
  // waited for.
  if (connection->isShutdownComplete()) {
    if (connection->hasClientID()) {
      removeConnectionByClientId(connection->getClientID());
    } else {
      removeConnectionByEndpoint(connection->getPeerAddress());
    }
  }
}

void PacketHandler_Base::replayCachedPackets(Connection& connection) {
  if (!connection.isCryptoInitComplete()) return;
  // Each cached packet takes the whole path again, with its generation and keys looked up afresh
  // now that the exchange is complete.
  for (std::unique_ptr<IncomingPacket>& cached : connection.takeCachedPackets()) onDatagramReceived(std::move(cached));
}
