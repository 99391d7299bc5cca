#pragma once
// The fields of a received voice or whisper packet that decoding reads. The
// caller has checked that the packet holds its voice header (layout in
// common/packet/packet_types.h).

#include <cstdint>

#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"
#include "voice/voice_codecs.h"

inline bool hasVoiceHeader(const IncomingPacket& packet) {
  return packet.getPacketSize() >= kVoiceHeaderSize + (packet.hasFlag(kFlagFrameCount) ? 1 : 0);
}
inline uint16_t voiceIdOf(const IncomingPacket& packet) { return readBE16(packet.data() + kVoiceIdOffset); }
inline int32_t voiceCodecOf(const IncomingPacket& packet) { return packet.data()[kVoiceCodecOffset] & kVoiceCodecMask; }
// Frames the packet carries: the count byte with the frame-count flag (its
// low 3 bits for CELT), else 1.
inline uint32_t voiceFrameCountOf(const IncomingPacket& packet) {
  if (!packet.hasFlag(kFlagFrameCount)) return 1;
  const uint8_t count = packet.data()[kVoiceFrameByteOffset];
  return voiceCodecOf(packet) == CODEC_CELT_MONO ? (count & kCeltFrameMask) : count;
}
// Talker key: the client id, negated for a whisper stream.
inline int32_t voiceTalkerKeyOf(const IncomingPacket& packet) {
  const int32_t id = packet.getClientId();
  return packet.getType() == VOICE ? id : -id;
}
