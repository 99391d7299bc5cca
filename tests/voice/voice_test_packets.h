#pragma once
// Voice packets as the server receives them (decrypted), and encoders that
// make their payloads: Opus (CBR, so that frames of one packet share a size)
// and Speex in its three modes.

#include <opus/opus.h>
#include <speex/speex.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"

namespace voice_test {

using Bytes = std::vector<uint8_t>;

// A VOICE packet of `clientId` (a whisper when `whisper`, new style with one
// target), optionally with the frame-count byte.
inline std::unique_ptr<IncomingPacket> voicePacket(uint16_t clientId, uint16_t voiceId, uint8_t codec, const Bytes& data,
                                                   std::optional<uint8_t> frameCount = std::nullopt,
                                                   bool whisper = false) {
  Bytes b(13, 0);
  b[10] = static_cast<uint8_t>(clientId >> 8);
  b[11] = static_cast<uint8_t>(clientId & 0xff);
  b[12] = static_cast<uint8_t>((whisper ? VOICE_WHISPER | kFlagNewWhisper : VOICE) | (frameCount ? kFlagFrameCount : 0));
  b.push_back(static_cast<uint8_t>(voiceId >> 8));
  b.push_back(static_cast<uint8_t>(voiceId & 0xff));
  b.push_back(codec);
  if (frameCount) b.push_back(*frameCount);
  if (whisper) b.insert(b.end(), 10, 0);  // target type, mode, id
  b.insert(b.end(), data.begin(), data.end());
  auto packet = std::make_unique<IncomingPacket>(std::move(b), nullptr, 0, PeerEndpoint{});
  packet->m_State = IncomingPacket::DECRYPTED;
  return packet;
}

// A 20 ms tone frame; `index` shifts the pitch so frames differ.
inline std::vector<int16_t> toneFrame(uint32_t rate, int channels, int index) {
  const uint32_t samples = rate / 50;
  std::vector<int16_t> pcm(samples * static_cast<uint32_t>(channels));
  const double freq = 220.0 + 40.0 * index;
  for (uint32_t i = 0; i < samples; ++i) {
    const double t = (static_cast<double>(index) * samples + i) / rate;
    for (int c = 0; c < channels; ++c)
      pcm[i * static_cast<uint32_t>(channels) + static_cast<uint32_t>(c)] =
          static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * freq * t));
  }
  return pcm;
}

class OpusTestEncoder {
 public:
  explicit OpusTestEncoder(int channels = 1) : m_Channels(channels) {
    int error = 0;
    m_Encoder = opus_encoder_create(48000, channels, channels == 2 ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP,
                                    &error);
    opus_encoder_ctl(m_Encoder, OPUS_SET_VBR(0));
    opus_encoder_ctl(m_Encoder, OPUS_SET_BITRATE(32000));
  }
  ~OpusTestEncoder() { opus_encoder_destroy(m_Encoder); }
  Bytes encode(int index) {
    const std::vector<int16_t> pcm = toneFrame(48000, m_Channels, index);
    Bytes out(1500);
    const int n = opus_encode(m_Encoder, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder* m_Encoder = nullptr;
  int m_Channels;
};

// What a fresh libopus decoder at 48 kHz mono makes of `packets`, in order.
inline std::vector<std::vector<int16_t>> directOpusDecode(const std::vector<Bytes>& packets) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  std::vector<std::vector<int16_t>> out;
  for (const Bytes& p : packets) {
    std::vector<int16_t> pcm(960);
    if (opus_decode(decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0) != 960) pcm.clear();
    out.push_back(pcm);
  }
  opus_decoder_destroy(decoder);
  return out;
}

class SpeexTestEncoder {
 public:
  // mode 0..2: narrow-, wide-, ultra-wideband.
  explicit SpeexTestEncoder(int mode) : m_Rate(8000u << mode) {
    m_State = speex_encoder_init(speex_lib_get_mode(mode));
    speex_bits_init(&m_Bits);
  }
  ~SpeexTestEncoder() {
    speex_encoder_destroy(m_State);
    speex_bits_destroy(&m_Bits);
  }
  Bytes encode(int index) {
    std::vector<int16_t> pcm = toneFrame(m_Rate, 1, index);
    speex_bits_reset(&m_Bits);
    speex_encode_int(m_State, pcm.data(), &m_Bits);
    Bytes out(static_cast<size_t>(speex_bits_nbytes(&m_Bits)));
    speex_bits_write(&m_Bits, reinterpret_cast<char*>(out.data()), static_cast<int>(out.size()));
    return out;
  }

 private:
  uint32_t m_Rate;
  void* m_State = nullptr;
  SpeexBits m_Bits{};
};

}  // namespace voice_test
