#pragma once
// Encoders that make real voice payloads for tests: Opus (CBR, so that the
// frames of one packet share a size) and Speex in its three modes, plus the
// direct libopus decode a test compares the server's output with. No CELT
// encoder exists here; CELT payloads are plain bytes.

#include <opus/opus.h>
#include <speex/speex.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace voice_encoding {

using Bytes = std::vector<uint8_t>;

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
    m_Encoder =
        opus_encoder_create(48000, channels, channels == 2 ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &error);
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

// A payload for any codec number: Speex 0-2, Opus 4-5, and for CELT (3)
// bytes no decoder here can read.
class AnyCodecEncoder {
 public:
  explicit AnyCodecEncoder(int codec) {
    if (codec <= 2) m_Speex = std::make_unique<SpeexTestEncoder>(codec);
    if (codec >= 4) m_Opus = std::make_unique<OpusTestEncoder>(codec == 5 ? 2 : 1);
  }
  Bytes encode(int index) {
    if (m_Speex) return m_Speex->encode(index);
    if (m_Opus) return m_Opus->encode(index);
    return Bytes(60, static_cast<uint8_t>(0x40 + index));
  }

 private:
  std::unique_ptr<SpeexTestEncoder> m_Speex;
  std::unique_ptr<OpusTestEncoder> m_Opus;
};

}  // namespace voice_encoding
