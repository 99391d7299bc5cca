/*
 * Turns one talker's voice packets into 16-bit PCM, one frame for each decodeFrame call. addPacket
 * splits multi-frame packets, unwraps their 16-bit ids into timestamps and fills the jitter
 * buffer; decodeFrame pulls from it, decodes with Speex or Opus, conceals gaps and fades the edges
 * of speech. Both sides share the buffer and the list of burst ends under m_BufferLock. Decoder
 * state is used outside that lock, so calls to decodeFrame must not overlap.
 */
#include "voice/decode.h"

#include <opus/opus.h>
#include <speex/speex.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/packet/packet_types.h"
#include "common/time/steady_clock.h"
#include "log/log.h"
#include "voice/fade_table.h"
#include "voice/voice_codecs.h"
#include "voice/voice_packet_fields.h"

namespace {

constexpr const char* kChannel = "Decode";
constexpr int32_t kEndedMargin = 0;
constexpr int32_t kResumedMargin = 60;
// Frames pulled before the delay may be retuned, and the mean level below
// which a frame counts as silence for it.
constexpr uint64_t kRetuneAfterFrames = 5;
constexpr int64_t kRetuneSilenceLevel = 10;

void logDecode(const std::string& text, LogLevel level) { logMessage(text, level, kChannel, 0); }

}  // namespace

Decode::Decode(int32_t codec, bool narrowbandOutput, bool speexEnhancement, VoiceClock clock)
    : m_pSpeexBits(std::make_unique<SpeexBits>()),
      m_NarrowbandOutput(narrowbandOutput),
      m_SpeexEnhancement(speexEnhancement),
      m_Clock(clock ? std::move(clock) : VoiceClock(steadyNowMs)) {
  m_LastFetchMs = m_Clock();
  int channels = voiceCodecChannels(codec);
  if (m_NarrowbandOutput && (codec == CODEC_SPEEX_WIDEBAND || codec == CODEC_SPEEX_ULTRAWIDEBAND)) {
    codec = CODEC_SPEEX_NARROWBAND;
    channels = 1;
  }
  // Sets the format only, so that silent frames have a size before the first packet; setCodec
  // makes the actual decoder.
  setCodecParameters(codec, channels);
  speex_bits_init(m_pSpeexBits.get());
}

Decode::~Decode() {
  destroyDecoders();
  speex_bits_destroy(m_pSpeexBits.get());
}

void Decode::destroyDecoders() {
  if (m_pSpeexState != nullptr) speex_decoder_destroy(m_pSpeexState);
  m_pSpeexState = nullptr;
  if (m_pOpusDecoder != nullptr) opus_decoder_destroy(m_pOpusDecoder);
  m_pOpusDecoder = nullptr;
}

size_t Decode::queuedPacketsOwned() {
  LockGuard lock(m_BufferLock);
  return m_Jitter.ownedCount();
}

int32_t Decode::bufferedSpan() {
  if (m_Stopped) return 0;
  LockGuard lock(m_BufferLock);
  return m_Jitter.bufferedSpan();
}

void Decode::setCodecParameters(int32_t codec, int channels) {
  KL3_ASSERT(channels == 1 || channels == 2, kChannel, "");
  m_BitsPerSample = 16;
  m_Channels = static_cast<uint32_t>(channels);
  const VoiceCodecFormat format = voiceCodecFormat(codec, m_NarrowbandOutput);
  if (format.sampleRate == 0 && !m_NoDecoderWarned) logDecode("Invalid codec specified", LOG_WARNING);
  m_SampleRate = format.sampleRate;
  m_PeriodSizeInSamples = format.periodSamples;
  m_PeriodSizeInBytes = m_PeriodSizeInSamples * m_Channels * 2;
  KL3_ASSERT(m_Channels == 1 || codec == CODEC_OPUS_MUSIC, kChannel, "");
}

void Decode::setCodec(int32_t codec, int channels) {
  const bool narrowed = m_NarrowbandOutput && (codec == CODEC_SPEEX_WIDEBAND || codec == CODEC_SPEEX_ULTRAWIDEBAND);
  const int32_t effective = narrowed ? CODEC_SPEEX_NARROWBAND : codec;
  setCodecParameters(effective, channels);
  destroyDecoders();
  switch (effective) {
    case CODEC_SPEEX_NARROWBAND:
    case CODEC_SPEEX_WIDEBAND:
    case CODEC_SPEEX_ULTRAWIDEBAND:
      // The codec number is passed on as the Speex mode id, so the three Speex constants must keep
      // matching libspeex's numbering.
      m_pSpeexState = speex_decoder_init(speex_lib_get_mode(effective));
      break;
    case CODEC_CELT_MONO:
      if (m_pCeltDecoder == nullptr) {
        // A client can send this with every packet: say it once per talker.
        if (!m_NoDecoderWarned) logDecode("CELT codec was not initalised correctly", LOG_WARNING);
        m_NoDecoderWarned = true;
        m_Codec = -1;
        return;
      }
      break;
    case CODEC_OPUS_VOICE:
    case CODEC_OPUS_MUSIC: {
      int error = OPUS_OK;
      m_pOpusDecoder = opus_decoder_create(static_cast<opus_int32>(m_SampleRate), static_cast<int>(m_Channels), &error);
      if (m_pOpusDecoder == nullptr || error != OPUS_OK) {
        logDecode("Failed to initialise OPUS decoder", LOG_ERROR);
        m_pOpusDecoder = nullptr;
        m_Codec = -1;
        return;
      }
      break;
    }
    default:
      m_Codec = -1;
      if (!m_NoDecoderWarned) logDecode("Invalid codec encountered", LOG_WARNING);
      m_NoDecoderWarned = true;
      return;
  }
  // Keeps the codec the packets name, not the narrowed one: decodeFrame compares it with each
  // packet and would otherwise rebuild the decoder for every narrowed wideband packet. After a
  // failure it is -1, so the next packet tries again.
  m_Codec = codec;
  if (effective <= CODEC_SPEEX_ULTRAWIDEBAND) {
    if (m_pSpeexState == nullptr) {
      logDecode("Failed to initialise speex decoder (are you out of memory?)", LOG_ERROR);
      m_Codec = -1;
      return;
    }
    int enhancement = m_SpeexEnhancement ? 1 : 0;
    speex_decoder_ctl(m_pSpeexState, SPEEX_SET_ENH, &enhancement);
    int var = 0;
    speex_decoder_ctl(m_pSpeexState, SPEEX_GET_FRAME_SIZE, &var);
    // speex_decode_int writes a whole codec frame into buffers sized by m_PeriodSizeInSamples, so
    // the two sizes must agree.
    KL3_ASSERT(m_PeriodSizeInSamples == static_cast<uint32_t>(var), kChannel, "");
  }
}

// Extends a 16-bit voice id with a wrap count and scales it by the frame span. After 65535, id 0
// raises the count to 1 and stands for 65536; a late 65535 still gets count 0. Arithmetic is
// modulo 2^32, so a late 65535 after a first id of 0 lands one span before it. addPacket calls
// this with m_BufferLock held.
uint32_t Decode::unwrapTimestamp(uint16_t h) {
  if (m_SeqWraps < 0) {
    m_LastSeq = h;
    m_SeqWraps = 0;
  }
  int32_t epoch = m_SeqWraps;
  const uint16_t diff = static_cast<uint16_t>(h - m_LastSeq);
  if ((diff & 0x8000) != 0 && m_LastSeq < h) {
    epoch = m_SeqWraps - 1;  // from before the last wrap
  } else if (static_cast<int16_t>(diff) > 0) {
    if (h < m_LastSeq) {
      ++m_SeqWraps;
      ++epoch;
    }
    m_LastSeq = h;
  }
  return ((static_cast<uint32_t>(epoch) << 16) | h) * static_cast<uint32_t>(VoiceJitter::kFrameSpan);
}

// Returns true when nothing is left for the caller to queue, because the packet was dropped or
// split, and false for a single frame. Split frames go back through addPacket, which takes
// m_BufferLock, so call this without that lock.
bool Decode::splitFrames(std::unique_ptr<IncomingPacket>& packet) {
  const uint32_t count = voiceFrameCountOf(*packet);
  if (count == 0) return true;  // dropped
  if (count == 1) return false;
  const uint32_t share = packet->getVoiceDataSize() / count;
  const uint8_t* data = packet->getVoiceData();
  const uint16_t voiceId = voiceIdOf(*packet);
  const uint8_t codecByte = packet->data()[kVoiceCodecOffset];
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes(kVoiceHeaderSize + share, 0);
    bytes[kClientTypeOffset] = VOICE;
    // The cast wraps the id: two frames starting at 65535 get 65535 and 0.
    writeBE16(bytes.data() + kVoiceIdOffset, static_cast<uint16_t>(voiceId + i));
    bytes[kVoiceCodecOffset] = codecByte;
    std::copy(data + i * share, data + (i + 1) * share, bytes.begin() + kVoiceHeaderSize);
    auto frame = std::make_unique<IncomingPacket>(std::move(bytes), nullptr, 0, PeerEndpoint{});
    frame->setState(IncomingPacket::DECRYPTED);
    addPacket(std::move(frame));
  }
  return true;
}

bool Decode::addPacket(std::unique_ptr<IncomingPacket> packet) {
  if (m_LastFetchMs.load() + kStaleMs <= m_Clock()) {
    logDecode(std::string("Stale Decoder detected, terminating it. Was ever active = ") + (m_Talking ? "1" : "0"),
              LOG_ERROR);
    return false;
  }
  if (!hasVoiceHeader(*packet)) return true;
  const bool hasVoice = packet->getVoiceDataSize() > 0;
  {
    LockGuard lock(m_BufferLock);
    if (!m_EndMarkers.empty()) {
      if (!hasVoice) return true;  // the burst already ended
      // Speech came back while the old burst's marker is still listed, so the margin that the end
      // packet set to 0 goes back to 60.
      m_Jitter.setMargin(kResumedMargin);
    }
  }
  if (splitFrames(packet)) return true;
  LockGuard lock(m_BufferLock);
  const uint32_t timestamp = unwrapTimestamp(voiceIdOf(*packet));
  if (!hasVoice) {
    // End of a burst: let what is queued drain without waiting for more.
    m_EndMarkers.push_back(timestamp);
    m_Jitter.setMargin(kEndedMargin);
  }
  m_Jitter.put(std::move(packet), timestamp);
  return true;
}

DecodedFrame Decode::silentFrame(int channels, bool prebuffering) const {
  DecodedFrame frame;
  frame.channels = channels;
  frame.sampleRate = m_SampleRate;
  frame.samples.assign(size_t{m_PeriodSizeInSamples} * static_cast<uint32_t>(channels), 0);
  frame.silent = true;
  frame.prebuffering = prebuffering;
  return frame;
}

DecodedFrame Decode::finish(DecodedFrame frame) {
  LockGuard lock(m_BufferLock);
  // Every path of decodeFrame that has called m_Jitter.get() ends here once; the stopped and
  // prebuffering returns do not.
  m_Jitter.tick();
  return frame;
}

// Writes one period. False, from a short or failed Opus decode or a missing decoder, sends
// decodeFrame to its concealment path.
bool Decode::decodeInto(const uint8_t* data, uint32_t size, int16_t* out) {
  if (m_pSpeexState != nullptr) {
    speex_bits_read_from(m_pSpeexBits.get(), reinterpret_cast<const char*>(data), static_cast<int>(size));
    speex_decode_int(m_pSpeexState, m_pSpeexBits.get(), out);
    return true;
  }
  if (m_pOpusDecoder != nullptr) {
    const int period = static_cast<int>(m_PeriodSizeInSamples);
    return opus_decode(m_pOpusDecoder, data, static_cast<opus_int32>(size), out, period, 0) == period;
  }
  return false;
}

// Passing null instead of data asks either library to fill in a lost frame from its own history.
// With no decoder the buffer keeps the zeros it came with.
void Decode::conceal(int16_t* out) {
  if (m_pSpeexState != nullptr) {
    speex_decode_int(m_pSpeexState, nullptr, out);
  } else if (m_pOpusDecoder != nullptr) {
    const int period = static_cast<int>(m_PeriodSizeInSamples);
    if (opus_decode(m_pOpusDecoder, nullptr, 0, out, period, 0) != period) {
      logDecode("Could not decode OPUS sound data, padding silence.", LOG_WARNING);
      std::fill(out, out + size_t{m_PeriodSizeInSamples} * m_Channels, int16_t{0});
    }
  }
}

DecodedFrame Decode::decodeFrame(int maxChannels) {
  // Set before any return, so a stopped or prebuffering decoder that is still polled does not go
  // stale.
  m_LastFetchMs = m_Clock();
  const int outChannels = std::min<int>(static_cast<int>(m_Channels), maxChannels);
  if (m_Stopped) {
    DecodedFrame frame = silentFrame(outChannels, false);
    frame.bufferEmpty = true;
    frame.talkEnded = true;
    return frame;
  }
  // Silence is returned until more than the limit is buffered or repeated calls have pushed the
  // count past it, so a short burst is not held back forever.
  if (m_Prebuffer && m_PrebufferCount <= kPrebufferLimit) {
    if (bufferedSpan() <= static_cast<int32_t>(kPrebufferLimit)) {
      m_PrebufferCount += VoiceJitter::kFrameSpan;
      return silentFrame(outChannels, true);
    }
  }
  m_PrebufferCount = kPrebufferLimit + 1;

  VoiceJitter::Fetched fetched;
  bool lastOfBurst = false;
  bool hadMarker = false;
  {
    LockGuard lock(m_BufferLock);
    fetched = m_Jitter.get();
    // Read before the clean-up below, so a marker that expires in this very call can still end the
    // talk.
    hadMarker = !m_EndMarkers.empty();
    const uint32_t t = fetched.timestamp;
    // Unsigned distance: a marker behind t wraps to a huge value (80 against 100 gives
    // 4294967276), so one comparison drops passed markers as well as those too far ahead.
    std::erase_if(m_EndMarkers, [t](uint32_t m) { return m - t > kEndMarkerWindow; });
    // If id 5 is the last speech and id 6 the end packet, frame 5 finds the marker one span ahead
    // and is the one to fade out.
    lastOfBurst = std::find(m_EndMarkers.begin(), m_EndMarkers.end(),
                            t + static_cast<uint32_t>(VoiceJitter::kFrameSpan)) != m_EndMarkers.end();
  }
  const bool bufferEmpty = bufferedSpan() == 0;

  if (fetched.status != VoiceJitter::PACKET && m_Codec < 0) {
    // The buffer state is reported as it is, so that a talker whose codec has
    // no decoder is still retired once it falls silent.
    DecodedFrame frame = silentFrame(outChannels, true);
    frame.bufferEmpty = bufferEmpty;
    return finish(std::move(frame));
  }

  bool decodeFailed = false;
  if (fetched.status == VoiceJitter::PACKET) {
    IncomingPacket& packet = *fetched.packet;
    const int32_t codec = voiceCodecOf(packet);
    const int wanted = voiceCodecChannels(codec);
    // Also rebuilds when the channel limit changed and the codec can supply it: stereo music
    // decoded as mono is remade when maxChannels becomes 2, while a mono codec stays as it is.
    if (codec != m_Codec || (static_cast<int>(m_Channels) != maxChannels && wanted >= maxChannels)) {
      setCodec(codec, std::min(wanted, maxChannels));
    }
    const uint32_t frames = std::max<uint32_t>(1, voiceFrameCountOf(packet));
    DecodedFrame frame;
    frame.channels = static_cast<int>(m_Channels);
    frame.sampleRate = m_SampleRate;
    frame.frameCount = frames;
    frame.bufferEmpty = bufferEmpty;
    const size_t frameSamples = size_t{m_PeriodSizeInSamples} * m_Channels;
    frame.samples.assign(frameSamples * frames, 0);
    const uint32_t size = packet.getVoiceDataSize();
    if (size == 0) {
      frame.silent = true;
      m_Talking = false;
      if (bufferEmpty) {
        LockGuard lock(m_BufferLock);
        // The end packet's own marker is at distance 0 and still listed, so a count of one means
        // no further burst end is pending.
        frame.talkEnded = m_EndMarkers.size() == 1;
      }
      return finish(std::move(frame));
    }
    if (m_Codec < 0) {
      frame.silent = true;  // no decoder for this codec: silence
      return finish(std::move(frame));
    }
    const uint32_t share = size / frames;
    // The first failed frame abandons the whole packet, and the code below returns one period in
    // its place.
    for (uint32_t i = 0; i < frames && !decodeFailed; ++i) {
      decodeFailed = !decodeInto(packet.getVoiceData() + i * share, share, frame.samples.data() + i * frameSamples);
    }
    if (!decodeFailed) {
      if (!m_Talking) {
        m_Talking = true;
        fadeIn(frame.samples.data(), frame.channels);
      }
      if (lastOfBurst) {
        m_Talking = false;
        fadeOut(frame.samples.data(), frame.channels, m_PeriodSizeInSamples * frames);
      }
      fetched.packet.reset();
      return finishRetune(std::move(frame));
    }
  }

  // Reached for a lost or inserted frame and for a failed decode. Uses m_Channels, because conceal
  // writes that many interleaved channels.
  DecodedFrame frame = silentFrame(static_cast<int>(m_Channels), false);
  frame.bufferEmpty = bufferEmpty;
  if (bufferEmpty && hadMarker) {
    frame.talkEnded = true;
    return finish(std::move(frame));
  }
  if (m_Talking) conceal(frame.samples.data());
  {
    LockGuard lock(m_StatsLock);
    if (fetched.status == VoiceJitter::INSERTED) {
      ++m_Stats.insertedFrames;
    } else {
      // A packet that failed to decode is counted here too.
      ++m_Stats.lostFrames;
    }
  }
  return finishRetune(std::move(frame));
}

DecodedFrame Decode::finishRetune(DecodedFrame frame) {
  // The delay changes only in silence, never in the middle of speech.
  ++m_FramesOut;
  // No samples to measure (a codec without a period): no retune.
  const size_t count = size_t{m_PeriodSizeInSamples} * static_cast<uint32_t>(frame.channels);
  if (m_FramesOut >= kRetuneAfterFrames && count > 0) {
    int64_t level = 0;
    for (size_t i = 0; i < count && i < frame.samples.size(); ++i) level += std::abs(int32_t{frame.samples[i]});
    // Integer mean: a sum of 1500 over 160 samples gives 9 and counts as silence, 1600 gives 10
    // and does not.
    if (level / static_cast<int64_t>(count) < kRetuneSilenceLevel) {
      bool added = false;
      {
        LockGuard lock(m_BufferLock);
        added = m_Jitter.updateDelay();
      }
      if (added) {
        LockGuard lock(m_StatsLock);
        ++m_Stats.delayIncreases;
      }
    }
  }
  return finish(std::move(frame));
}

namespace {

// Step through the fade table and ramp length at a sample rate.
struct FadeRamp {
  uint32_t step = 1;
  uint32_t length = 0;
};

// Each pair stays within the first 480 table entries: the last index is 479 at step 1, 477 at step
// 3 (159 times 3) and 474 at step 6 (79 times 6).
FadeRamp fadeRampFor(uint32_t sampleRate) {
  switch (sampleRate) {
    case 48000:
    case 32000:
      return {1, 480};
    case 16000:
      return {3, 160};
    default:
      KL3_ASSERT(sampleRate == 8000, kChannel, "");
      return {6, 80};
  }
}

// Fixed-point gain with 15 fraction bits: an entry of 16384 would turn 1000 into 500. The product
// is formed in 32 bits before the shift.
inline int16_t applyGain(int16_t sample, uint32_t entry) {
  return static_cast<int16_t>((int32_t{sample} * static_cast<int32_t>(kFadeTable[entry])) >> 15);
}

}  // namespace

void Decode::fadeIn(int16_t* samples, int channels) const {
  KL3_ASSERT(channels == 1 || channels == 2, kChannel, "");
  const FadeRamp ramp = fadeRampFor(m_SampleRate);
  for (uint32_t i = 0; i < ramp.length; ++i) {
    for (int c = 0; c < channels; ++c) {
      int16_t& s = samples[i * static_cast<uint32_t>(channels) + static_cast<uint32_t>(c)];
      s = applyGain(s, i * ramp.step);
    }
  }
}

// Runs backwards from the last sample, which gets table entry 0, so one table serves both
// directions. A frame shorter than the ramp limits the length.
void Decode::fadeOut(int16_t* samples, int channels, uint32_t samplesPerChannel) const {
  KL3_ASSERT(channels == 1 || channels == 2, kChannel, "");
  const FadeRamp ramp = fadeRampFor(m_SampleRate);
  const uint32_t length = std::min(ramp.length, samplesPerChannel);
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t at = samplesPerChannel - 1 - i;
    for (int c = 0; c < channels; ++c) {
      int16_t& s = samples[at * static_cast<uint32_t>(channels) + static_cast<uint32_t>(c)];
      s = applyGain(s, i * ramp.step);
    }
  }
}
