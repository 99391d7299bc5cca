#pragma once
// Wire constants of the client UDP protocol: packet types, flags, header
// sizes, the datagram size limit and the statistics kind of each type.
// All multi-byte header fields are big-endian.

#include <cstdint>
#include <cstring>

enum PacketType : uint8_t {
  VOICE = 0,
  VOICE_WHISPER = 1,
  COMMAND = 2,
  COMMAND_LOW = 3,
  PING = 4,
  PONG = 5,
  ACK = 6,
  ACK_LOW = 7,
  INIT1 = 8,
};
inline constexpr int kPacketTypeCount = 9;

// High four bits of the type byte; 0x40 and 0x10 mean different things on
// commands and on voice.
inline constexpr uint8_t kFlagUnencrypted = 0x80;
inline constexpr uint8_t kFlagCompressed = 0x40;    // commands
inline constexpr uint8_t kFlagTrailingByte = 0x40;  // voice
inline constexpr uint8_t kFlagNewProtocol = 0x20;   // commands
inline constexpr uint8_t kFlagNewWhisper = 0x20;    // VOICE_WHISPER
inline constexpr uint8_t kFlagFragmented = 0x10;    // commands
inline constexpr uint8_t kFlagFrameCount = 0x10;    // voice
inline constexpr uint8_t kTypeMask = 0x0f;
inline constexpr uint8_t kFlagMask = 0xf0;

// Client-to-server: tag 0..7, packet id 8..9, client id 10..11, type 12.
inline constexpr uint32_t kClientHeaderSize = 13;
inline constexpr uint32_t kClientIdOffset = 10;
inline constexpr uint32_t kClientTypeOffset = 12;
// Server-to-client: tag 0..7, packet id 8..9, type 10.
inline constexpr uint32_t kServerHeaderSize = 11;
inline constexpr uint32_t kServerTypeOffset = 10;
inline constexpr uint32_t kTagSize = 8;
static_assert(kClientTypeOffset + 1 == kClientHeaderSize && kServerTypeOffset + 1 == kServerHeaderSize,
              "the type byte ends each header");
static_assert(kClientIdOffset + 2 == kClientTypeOffset, "the client id stands right before the type byte");

// A client's voice packet: the client header, the voice packet id (2 bytes,
// big-endian) and the codec byte; the frame byte follows when
// kFlagFrameCount is set.
inline constexpr uint32_t kVoiceIdOffset = kClientHeaderSize;
inline constexpr uint32_t kVoiceCodecOffset = kVoiceIdOffset + 2;
inline constexpr uint32_t kVoiceFrameByteOffset = kVoiceCodecOffset + 1;
inline constexpr uint32_t kVoiceHeaderSize = kVoiceFrameByteOffset;  // without the frame byte
inline constexpr uint8_t kVoiceCodecMask = 0x07;                     // the codec is the low bits of its byte
inline constexpr uint8_t kVoiceCodecCeltMono = 3;
// CELT mono packs the frame count into the frame byte's low bits and an
// extra value above them.
inline constexpr uint8_t kCeltFrameMask = 0x07;
inline constexpr uint8_t kCeltValueShift = 3;
static_assert(kVoiceHeaderSize == 16, "clients put the frame byte at offset 16");

inline constexpr char kInitMagic[9] = "KL3INIT1";
inline constexpr uint16_t kInitPacketId = 101;

// Statistics kinds; 3 in the getters means all three.
enum StatisticsKind : int { KIND_SPEECH = 0, KIND_KEEPALIVE = 1, KIND_CONTROL = 2, KIND_TOTAL = 3 };

inline constexpr bool isResendingPacketType(uint8_t type) { return type == COMMAND || type == COMMAND_LOW; }

inline constexpr int statisticsKindOf(uint8_t type) {
  switch (type) {
    case VOICE:
    case VOICE_WHISPER:
      return KIND_SPEECH;
    case PING:
    case PONG:
      return KIND_KEEPALIVE;
    default:
      return KIND_CONTROL;
  }
}

// Largest datagram towards a peer: what passes the smallest links every IPv4
// and IPv6 path must carry (576 and 1280 bytes) once the IP and UDP headers
// and some tunnel room are taken.
inline constexpr uint32_t kMaxDatagramIpv4 = 500;
inline constexpr uint32_t kMaxDatagramIpv6 = 1108;
inline constexpr uint32_t get_packet_mtu(bool is_ipv6) { return is_ipv6 ? kMaxDatagramIpv6 : kMaxDatagramIpv4; }

// Largest datagram accepted from a client, by type.
inline constexpr uint32_t maxReceivedSize(uint8_t type) {
  constexpr uint32_t limits[kPacketTypeCount] = {500, 9000, 1108, 1108, 50, 50, 50, 50, 1108};
  return type < kPacketTypeCount ? limits[type] : 0;
}

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void writeBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
