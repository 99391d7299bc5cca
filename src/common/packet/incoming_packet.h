#pragma once
// One received client packet: a datagram as it came off the socket, a command
// joined from fragments, or a command made up inside the server.
//
// Threads: a packet belongs to whoever holds it (the receive path, then a
// connection's store); it has no lock of its own.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/net/generic_socket_data.h"
#include "common/packet/endpoint.h"
#include "common/packet/packet_types.h"

class LogRepeatLimit;

class IncomingPacket {
 public:
  enum State : int32_t { ENCRYPTED = 0, DECRYPTED = 2 };

  // Room for one received datagram.
  static constexpr uint32_t kReceiveBufferSize = 2048;
  // A single compressed command may announce at most this many bytes, a
  // command joined from fragments at most kMaxJoinedCommandSize.
  static constexpr uint32_t kMaxSingleCommandSize = 262144;
  static constexpr uint32_t kMaxJoinedCommandSize = 1048576;

  // A received datagram: `bytes` holds the datagram and nothing more.
  IncomingPacket(std::vector<uint8_t> bytes, std::shared_ptr<GenericSocketData> socketData, uint64_t socketId,
                 const PeerEndpoint& peer, std::optional<LocalPacketInfo> local = std::nullopt);
  // A made-up COMMAND in the decrypted state.
  IncomingPacket(std::string_view commandText, uint64_t socketId, const PeerEndpoint& peer, uint16_t clientId);
  // Joins a complete run of fragments (in id order); takes and empties the
  // list. A run that cannot be joined gives a packet of size 0, with a
  // warning through `warnings` (the sender's bound on them) when given.
  explicit IncomingPacket(std::list<std::unique_ptr<IncomingPacket>>& fragments, LogRepeatLimit* warnings = nullptr);

  IncomingPacket(const IncomingPacket&) = delete;
  IncomingPacket& operator=(const IncomingPacket&) = delete;

  bool isValid() const;
  // EAX-opens the packet with the given 16-byte key and nonce (null: the fixed
  // initial key). False on a wrong tag, the bytes then are as received.
  bool decrypt(const uint8_t* key, const uint8_t* nonce);
  bool decryptWith(const uint8_t* key, const uint8_t* nonce);
  // Decompresses a single compressed command in place (not part of a run).
  void decompress();

  uint32_t getHeaderSize() const { return kClientHeaderSize; }
  uint32_t getPacketSize() const { return static_cast<uint32_t>(m_Data.size()); }
  const uint8_t* data() const { return m_Data.data(); }
  uint8_t* data() { return m_Data.data(); }
  const uint8_t* getPayload() const { return m_Data.data() + kClientHeaderSize; }
  uint32_t getPayloadSize() const {
    return getPacketSize() > kClientHeaderSize ? getPacketSize() - kClientHeaderSize : 0;
  }

  uint8_t getType() const {
    return getPacketSize() > kClientTypeOffset ? (m_Data[kClientTypeOffset] & kTypeMask) : 0xff;
  }
  uint8_t getFlags() const { return getPacketSize() > kClientTypeOffset ? (m_Data[kClientTypeOffset] & kFlagMask) : 0; }
  bool hasFlag(uint8_t flag) const { return (getFlags() & flag) != 0; }
  uint16_t getPacketId() const {
    return getPacketSize() >= kPacketIdOffset + 2 ? readBE16(m_Data.data() + kPacketIdOffset) : 0;
  }
  uint16_t getClientId() const {
    return getPacketSize() >= kClientIdOffset + 2 ? readBE16(m_Data.data() + kClientIdOffset) : 0;
  }
  // Rewrites the header's client id (a packet too short to hold one stays).
  void setClientId(uint16_t clientId) {
    if (getPacketSize() >= kClientIdOffset + 2) writeBE16(m_Data.data() + kClientIdOffset, clientId);
  }
  uint64_t getSocketId() const { return m_SocketId; }
  const PeerEndpoint& getPeer() const { return m_Peer; }
  const std::shared_ptr<GenericSocketData>& getSocketData() const { return m_SocketData; }
  const std::optional<LocalPacketInfo>& getLocalInfo() const { return m_LocalInfo; }
  bool isDummyCommand() const;

  // Voice payload (b = 1 when the frame-count flag is set).
  const uint8_t* getVoiceData() const;
  uint32_t getVoiceDataSize() const;

  // Whisper targets. Old style (flag 0x20 clear): channel and client lists;
  // new style: one target. Callers check the style and that the packet covers
  // getWhisperHeaderSize() first.
  bool isChannelClientTarget() const { return !hasFlag(kFlagNewWhisper); }
  uint8_t countWhisperChannels() const;
  uint8_t countWhisperClients() const;
  void getWhisperChannels(std::vector<uint64_t>& out) const;
  void getWhisperClients(std::vector<uint16_t>& out) const;
  WhisperTargetType getWhisperTargetType() const;
  WhisperTargetMode getWhisperTargetMode() const;
  uint64_t getWhisperTargetId() const;
  // Larger than the packet when the counts themselves lie outside it.
  uint32_t getWhisperHeaderSize() const;
  uint32_t getWhisperDataSize() const;

  State getState() const { return m_State; }
  // Marks bytes the caller has put in the clear (made-up or already-opened packets).
  void setState(State state) { m_State = state; }
  // The key generation of the packet id, worked out by the connection (-1 until then).
  int32_t getGeneration() const { return m_Generation; }
  void setGeneration(int32_t generation) { m_Generation = generation; }
  // Parked in the connection's packet cache.
  bool isInCache() const { return m_InCache; }
  void setInCache(bool inCache) { m_InCache = inCache; }

 private:
  uint32_t frameCountBytes() const { return hasFlag(kFlagFrameCount) ? 1 : 0; }
  uint8_t byteAt(uint32_t offset) const { return offset < getPacketSize() ? m_Data[offset] : 0; }
  void emptyTo(uint32_t size);

  State m_State = ENCRYPTED;
  int32_t m_Generation = -1;
  bool m_InCache = false;
  // The packet's bytes; their count is the packet's size.
  std::vector<uint8_t> m_Data;
  PeerEndpoint m_Peer;
  std::shared_ptr<GenericSocketData> m_SocketData;
  uint64_t m_SocketId = 0;
  std::optional<LocalPacketInfo> m_LocalInfo;
};
