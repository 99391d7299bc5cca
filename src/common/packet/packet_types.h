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
inline constexpr uint32_t kTagSize = 8;
inline constexpr uint32_t kPacketIdOffset = kTagSize;  // in both directions
inline constexpr uint32_t kClientHeaderSize = 13;
inline constexpr uint32_t kClientIdOffset = 10;
inline constexpr uint32_t kClientTypeOffset = 12;
// Server-to-client: tag 0..7, packet id 8..9, type 10.
inline constexpr uint32_t kServerHeaderSize = 11;
inline constexpr uint32_t kServerTypeOffset = 10;
// EAX authenticates the header after the tag: packet id (and client id) and type.
inline constexpr uint32_t kClientAuthenticatedHeaderSize = kClientHeaderSize - kPacketIdOffset;
inline constexpr uint32_t kServerAuthenticatedHeaderSize = kServerHeaderSize - kPacketIdOffset;
static_assert(kClientTypeOffset + 1 == kClientHeaderSize && kServerTypeOffset + 1 == kServerHeaderSize,
              "the type byte ends each header");
static_assert(kClientIdOffset + 2 == kClientTypeOffset, "the client id stands right before the type byte");
static_assert(kPacketIdOffset + 2 == kClientIdOffset && kPacketIdOffset + 2 == kServerTypeOffset,
              "the packet id follows the tag");

// A client's voice packet: the client header, the voice packet id (2 bytes,
// big-endian) and the codec byte; the frame byte follows when
// kFlagFrameCount is set.
inline constexpr uint32_t kVoiceIdOffset = kClientHeaderSize;
inline constexpr uint32_t kVoiceCodecOffset = kVoiceIdOffset + 2;
inline constexpr uint32_t kVoiceFrameByteOffset = kVoiceCodecOffset + 1;
inline constexpr uint32_t kVoiceHeaderSize = kVoiceFrameByteOffset;  // without the frame byte
inline constexpr uint8_t kVoiceCodecMask = 0x07;                     // the codec is the low bits of its byte
// Codec numbers, in the codec byte of voice packets and in a channel's codec.
enum VoiceCodec : int32_t {
  CODEC_SPEEX_NARROWBAND = 0,
  CODEC_SPEEX_WIDEBAND = 1,
  CODEC_SPEEX_ULTRAWIDEBAND = 2,
  CODEC_CELT_MONO = 3,
  CODEC_OPUS_VOICE = 4,
  CODEC_OPUS_MUSIC = 5,
};
// CELT mono packs the frame count into the frame byte's low bits and an
// extra value above them.
inline constexpr uint8_t kCeltFrameMask = 0x07;
inline constexpr uint8_t kCeltValueShift = 3;
static_assert(kVoiceHeaderSize == 16, "clients put the frame byte at offset 16");
// A voice packet the server forwards: the server header, the voice packet id
// (2 bytes), the talker's client id (2 bytes) and the codec byte, then the
// frame byte when flagged. The server header is two bytes shorter than a
// client's and the talker id makes them up, so the codec and frame bytes
// stand where a client puts them. A forwarded whisper has this layout too:
// its targets stay behind.
inline constexpr uint32_t kForwardedVoiceIdOffset = kServerHeaderSize;
inline constexpr uint32_t kForwardedTalkerIdOffset = kForwardedVoiceIdOffset + 2;
static_assert(kForwardedTalkerIdOffset + 2 == kVoiceCodecOffset, "the codec byte follows the talker id");

// A client's whisper: the voice header (and frame byte), then its targets.
// Offsets below are without the frame byte; add 1 when kFlagFrameCount is set.
// New style (kFlagNewWhisper): target type, target mode, target id (8 bytes).
inline constexpr uint32_t kWhisperTargetTypeOffset = kVoiceHeaderSize;
inline constexpr uint32_t kWhisperTargetModeOffset = kWhisperTargetTypeOffset + 1;
inline constexpr uint32_t kWhisperTargetIdOffset = kWhisperTargetModeOffset + 1;
inline constexpr uint32_t kWhisperTargetHeaderSize = kWhisperTargetIdOffset + 8;
// Old style: channel count N, client count M, N channel ids of 8 bytes, M
// client ids of 2 bytes.
inline constexpr uint32_t kWhisperChannelCountOffset = kVoiceHeaderSize;
inline constexpr uint32_t kWhisperClientCountOffset = kWhisperChannelCountOffset + 1;
inline constexpr uint32_t kWhisperListsOffset = kWhisperClientCountOffset + 1;
inline constexpr uint32_t kWhisperChannelIdSize = 8;
inline constexpr uint32_t kWhisperClientIdSize = 2;

// Whom a new-style whisper reaches among the listeners of its scope (the
// target type byte). Other byte values reach nobody.
enum class WhisperTargetType : uint8_t {
  ServerGroup = 0,       // listeners in the server group named by the target id
  ChannelGroup = 1,      // listeners whose channel group is the target id
  ChannelCommander = 2,  // listeners with the channel-commander flag
  All = 3,               // every listener
};
// The channels around the talker's own whose listeners a new-style whisper
// considers (the target mode byte). Other byte values reach nobody.
enum class WhisperTargetMode : uint8_t {
  Server = 0,                 // every listener of the virtual server
  Channel = 1,                // the talker's channel
  ParentChannel = 2,          // its parent (none for a top-level channel)
  AllParentChannels = 3,      // every ancestor up to the top level
  ChannelAndSubchannels = 4,  // the channel and its whole subtree
  WholeTopLevelTree = 5,      // the subtree of the talker's top-level channel
  DirectSubchannels = 6,      // the direct subchannels, without their own
};

inline constexpr char kInitMagic[9] = "KL3INIT1";
inline constexpr uint16_t kInitPacketId = 101;
// A client's INIT1 packet: the client header, the client's build (4 bytes,
// big-endian), the step byte and the step's data.
inline constexpr uint32_t kInitBuildOffset = kClientHeaderSize;
inline constexpr uint32_t kInitStepOffset = kInitBuildOffset + 4;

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
