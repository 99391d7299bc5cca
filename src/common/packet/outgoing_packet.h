#pragma once
// Outgoing client packets: one datagram each, with the 11-byte server header
// (tag 0..7, packet id 8..9, type and flags 10).
//
// Threads: a packet belongs to whoever holds it; no lock of its own.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/packet/endpoint.h"
#include "common/packet/packet_memory.h"
#include "common/packet/packet_types.h"

// A packet's bytes, in packet memory (see packet_memory.h).
using PacketBytes = std::vector<uint8_t, packet_memory::Allocator<uint8_t>>;

// The control message that picks a datagram's local source address
// (IP_PKTINFO or IPV6_PKTINFO), laid out for sendmsg.
struct Mutable_Msg_Ancillary_Data {
  static constexpr size_t kCapacity = 40;
  alignas(8) uint8_t m_Buffer[kCapacity] = {};
  size_t m_Used = 0;

  void clear();
  // Adds one packet-info message; throws std::length_error when it does not fit.
  void addPacketInfo(const LocalPacketInfo& local);
};

class OutgoingPacket {
 public:
  enum State : int32_t { READABLE = 0, ENCRYPTED = 2 };

  OutgoingPacket(uint32_t payloadSize, bool unencrypted);
  virtual ~OutgoingPacket() = default;
  OutgoingPacket(const OutgoingPacket&) = delete;
  OutgoingPacket& operator=(const OutgoingPacket&) = delete;

  // Packets live in packet memory, apart from the long-lived heap.
  static void* operator new(size_t bytes) { return packet_memory::allocate(bytes); }
  static void operator delete(void* memory, size_t bytes) noexcept { packet_memory::release(memory, bytes); }

  uint8_t* data() { return m_Data.data(); }
  const uint8_t* data() const { return m_Data.data(); }
  uint32_t getPacketSize() const { return m_DataSize; }
  uint8_t* payload() { return m_Data.data() + kServerHeaderSize; }
  const uint8_t* payload() const { return m_Data.data() + kServerHeaderSize; }
  uint32_t getPayloadSize() const { return m_DataSize - kServerHeaderSize; }

  uint8_t getType() const { return m_Data[kServerTypeOffset] & kTypeMask; }
  uint8_t getFlags() const { return m_Data[kServerTypeOffset] & kFlagMask; }
  bool hasFlag(uint8_t flag) const { return (m_Data[kServerTypeOffset] & flag) != 0; }
  void setFlag(uint8_t flag) { m_Data[kServerTypeOffset] |= flag; }
  void clearFlag(uint8_t flag) { m_Data[kServerTypeOffset] &= static_cast<uint8_t>(~flag); }
  bool hasFragmentFlag() const { return hasFlag(kFlagFragmented); }
  uint16_t getPacketId() const { return readBE16(m_Data.data() + kPacketIdOffset); }
  void setPacketId(uint16_t id, int32_t generation) {
    writeBE16(m_Data.data() + kPacketIdOffset, id);
    m_Generation = generation;
  }
  int32_t getGeneration() const { return m_Generation; }

  void setContext(uint64_t socketId) { m_SocketId = socketId; }
  uint64_t getSocketId() const { return m_SocketId; }
  void setPeer(const PeerEndpoint& peer) {
    m_Peer = peer;
    m_HasPeer = true;
  }
  bool hasPeer() const { return m_HasPeer; }
  const PeerEndpoint& getPeer() const { return m_Peer; }
  void setClientId(uint16_t clientId) { m_ClientId = clientId; }
  uint16_t getClientId() const { return m_ClientId; }

  // Chooses the datagram's local source address (none: let the kernel pick).
  void setSourceAddress(const std::optional<LocalPacketInfo>& local);
  const Mutable_Msg_Ancillary_Data& getAncillaryData() const { return m_Ancillary; }

  // EAX-seals the payload in place with the 16-byte key and nonce (null: the
  // fixed initial key); the packet id and type byte are authenticated.
  void encrypt(const uint8_t* key, const uint8_t* nonce, bool is_ipv6);

  State m_State = READABLE;
  uint32_t m_DataSize = 0;

 protected:
  OutgoingPacket(const OutgoingPacket& original, bool copyGeneration);
  // Becomes a fresh copy of `original` as it was built (no generation,
  // source address, peer or socket), keeping this packet's byte capacity.
  void refillFrom(const OutgoingPacket& original);
  void setType(uint8_t type) {
    m_Data[kServerTypeOffset] = static_cast<uint8_t>((m_Data[kServerTypeOffset] & kFlagMask) | type);
  }
  void resize(uint32_t payloadSize);

  PacketBytes m_Data;
  int32_t m_Generation = 0;
  Mutable_Msg_Ancillary_Data m_Ancillary;
  PeerEndpoint m_Peer;
  bool m_HasPeer = false;
  uint64_t m_SocketId = 0;
  uint16_t m_ClientId = 0;
};

class OutgoingINITPacket : public OutgoingPacket {
 public:
  OutgoingINITPacket(const PeerEndpoint& peer, uint64_t socketId, uint8_t step, const uint8_t* stepData,
                     uint32_t dataLength);
};

class OutgoingPingPacket : public OutgoingPacket {
 public:
  OutgoingPingPacket(uint16_t clientId, bool unencrypted);
};

class OutgoingConfirmationPacket : public OutgoingPacket {
 public:
  OutgoingConfirmationPacket(uint8_t type, uint16_t packetId, uint16_t clientId, bool unencrypted);
};

class OutgoingPongPacket : public OutgoingConfirmationPacket {
 public:
  OutgoingPongPacket(uint16_t pingId, uint16_t clientId, bool unencrypted)
      : OutgoingConfirmationPacket(PONG, pingId, clientId, unencrypted) {}
};

class OutgoingAckPacket : public OutgoingConfirmationPacket {
 public:
  OutgoingAckPacket(uint16_t commandId, uint16_t clientId, bool unencrypted)
      : OutgoingConfirmationPacket(ACK, commandId, clientId, unencrypted) {}
};

class OutgoingAckLowPacket : public OutgoingConfirmationPacket {
 public:
  OutgoingAckLowPacket(uint16_t commandId, uint16_t clientId, bool unencrypted)
      : OutgoingConfirmationPacket(ACK_LOW, commandId, clientId, unencrypted) {}
};

class OutgoingVoicePacket : public OutgoingPacket {
 public:
  static constexpr int kNoTrailingByte = 255;
  // `trailingByte` 0..254, or kNoTrailingByte.
  OutgoingVoicePacket(const uint8_t* voiceData, uint32_t dataLength, uint16_t talkerId, uint16_t voicePacketId,
                      uint16_t receiverId, uint8_t codec, uint8_t celtCodecValue, uint32_t frameCount, bool unencrypted,
                      int trailingByte, bool whisper);
  // A copy of a packet not yet sent, addressed to `receiverId`.
  OutgoingVoicePacket(const OutgoingVoicePacket& prototype, uint16_t receiverId);
  // Turns this packet into such a copy without allocating when its bytes fit:
  // the fan-out of one received voice packet reuses its packets.
  void refill(const OutgoingVoicePacket& prototype, uint16_t receiverId);
  uint32_t getFrameCount() const { return m_FrameCount; }

 private:
  uint32_t m_FrameCount;
};

// COMMAND and COMMAND_LOW: reliable, may be compressed and split.
class OutgoingResendingPacket : public OutgoingPacket {
 public:
  // Compresses the payload in place when the packet exceeds the datagram
  // limit; the bytes then take no more memory than they need.
  void compress(bool is_ipv6);
  // The bytes the calling thread keeps of its last compression (for tests).
  static size_t compressionCacheBytes();
  // The packet memory this packet takes (its object and its bytes), for the
  // bound of a client's queued commands.
  size_t heldBytes() const;
  bool needsSplitting(bool is_ipv6) const { return m_DataSize > get_packet_mtu(is_ipv6); }
  // Splits the packet into fragments that each fit one datagram; the caller
  // owns them and drops this packet.
  std::list<std::unique_ptr<OutgoingResendingPacket>> split(bool is_ipv6) const;

 protected:
  explicit OutgoingResendingPacket(uint32_t payloadSize);
  OutgoingResendingPacket(std::string_view payload, uint8_t type);
  OutgoingResendingPacket(const OutgoingResendingPacket& original, bool copyGeneration)
      : OutgoingPacket(original, copyGeneration) {}
};

class OutgoingCommandPacket : public OutgoingResendingPacket {
 public:
  OutgoingCommandPacket(std::string_view commandText, uint16_t receiverId);
  // A reply before a connection exists (handshake errors).
  static std::unique_ptr<OutgoingCommandPacket> createForEndpoint(std::string_view commandText,
                                                                  const PeerEndpoint& peer);
  // The datagram a resend sends: same bytes, state, context and generation.
  OutgoingCommandPacket(const OutgoingCommandPacket& original);

  // Set on the last command to a client being disconnected: queueing it
  // starts the connection's shutdown.
  bool m_CloseAfter = false;
  // The query session a reply goes to; 0 when addressed by client id only.
  uint64_t m_ConnectionId = 0;
};

class OutgoingCommandLowPacket : public OutgoingResendingPacket {
 public:
  OutgoingCommandLowPacket(std::string_view commandText, uint16_t receiverId);
  OutgoingCommandLowPacket(const OutgoingCommandLowPacket& original);
};
