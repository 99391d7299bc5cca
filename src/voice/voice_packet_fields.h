#pragma once
// The fields of a received voice or whisper packet that decoding reads. The
// caller has checked that the packet holds its 16-byte voice header.
//
// Layout after the 13-byte client header: voice id (13..14, big-endian),
// codec byte (15), then, with the frame-count flag, the count byte (16).

#include <cstdint>

#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"
#include "voice/voice_codecs.h"

inline constexpr uint32_t kVoiceHeaderBytes = 16;

inline bool hasVoiceHeader(const IncomingPacket& packet) {
  return packet.getPacketSize() >= kVoiceHeaderBytes + (packet.hasFlag(kFlagFrameCount) ? 1 : 0);
}
inline uint16_t voiceIdOf(const IncomingPacket& packet) { return readBE16(packet.data() + 13); }
inline int32_t voiceCodecOf(const IncomingPacket& packet) { return packet.data()[15] & 0x07; }
// Frames the packet carries: the count byte with the frame-count flag (its
// low 3 bits for CELT), else 1.
inline uint32_t voiceFrameCountOf(const IncomingPacket& packet) {
  if (!packet.hasFlag(kFlagFrameCount)) return 1;
  const uint8_t count = packet.data()[16];
  return voiceCodecOf(packet) == CODEC_CELT_MONO ? (count & 0x07) : count;
}
// Talker key: the client id, negated for a whisper stream.
inline int32_t voiceTalkerKeyOf(const IncomingPacket& packet) {
  const int32_t id = packet.getClientId();
  return packet.getType() == VOICE ? id : -id;
}
