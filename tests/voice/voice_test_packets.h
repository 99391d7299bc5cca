#pragma once
// Voice packets as the server receives them (decrypted).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"
#include "support/voice_encoders.h"

namespace voice_test {

using Bytes = std::vector<uint8_t>;
using namespace voice_encoding;

// A VOICE packet of `clientId` (a whisper when `whisper`, new style with one
// target), optionally with the frame-count byte.
inline std::unique_ptr<IncomingPacket> voicePacket(uint16_t clientId, uint16_t voiceId, uint8_t codec,
                                                   const Bytes& data, std::optional<uint8_t> frameCount = std::nullopt,
                                                   bool whisper = false) {
  Bytes b(13, 0);
  b[10] = static_cast<uint8_t>(clientId >> 8);
  b[11] = static_cast<uint8_t>(clientId & 0xff);
  b[12] =
      static_cast<uint8_t>((whisper ? VOICE_WHISPER | kFlagNewWhisper : VOICE) | (frameCount ? kFlagFrameCount : 0));
  b.push_back(static_cast<uint8_t>(voiceId >> 8));
  b.push_back(static_cast<uint8_t>(voiceId & 0xff));
  b.push_back(codec);
  if (frameCount) b.push_back(*frameCount);
  if (whisper) b.insert(b.end(), 10, 0);  // target type, mode, id
  b.insert(b.end(), data.begin(), data.end());
  auto packet = std::make_unique<IncomingPacket>(std::move(b), nullptr, 0, PeerEndpoint{});
  packet->setState(IncomingPacket::DECRYPTED);
  return packet;
}

}  // namespace voice_test
