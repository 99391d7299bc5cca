#pragma once
// The frame each codec number of voice packets (VoiceCodec, low 3 bits of
// the codec byte) decodes to. Every frame is 20 ms.

#include <cstdint>

#include "common/packet/packet_types.h"

struct VoiceCodecFormat {
  uint32_t sampleRate = 0;     // 0: not a codec
  uint32_t periodSamples = 0;  // samples per channel of one frame
};

// Rate and frame of a codec number; codecs 4 and 5 at 8000 Hz when
// `narrowband` is set. Numbers above 5 give zeros.
inline VoiceCodecFormat voiceCodecFormat(int32_t codec, bool narrowband) {
  switch (codec) {
    case CODEC_SPEEX_NARROWBAND:
      return {8000, 160};
    case CODEC_SPEEX_WIDEBAND:
      return {16000, 320};
    case CODEC_SPEEX_ULTRAWIDEBAND:
      return {32000, 640};
    case CODEC_CELT_MONO:
      return {48000, 960};
    case CODEC_OPUS_VOICE:
    case CODEC_OPUS_MUSIC:
      return narrowband ? VoiceCodecFormat{8000, 160} : VoiceCodecFormat{48000, 960};
    default:
      return {};
  }
}

// Channels a codec's stream carries at most.
inline int voiceCodecChannels(int32_t codec) { return codec == CODEC_OPUS_MUSIC ? 2 : 1; }
