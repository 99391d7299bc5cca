#pragma once
// One talker's decoding: its jitter buffer, the decoder of its current codec,
// talk bursts with a fade in and out, concealment of lost frames, and
// retuning of the buffering delay while the talker is silent.
//
// Threads: addPacket runs on the UDP I/O threads (several at once);
// decodeFrame, remainingSpan and the codec states belong to the voice
// streamer's thread. m_BufferLock guards the jitter buffer, the end markers
// and the voice-id unwrapping; m_StatsLock the counters. Neither is taken
// while the other is held, nor again by its holder: both are plain.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "thread/mutex.h"
#include "voice/voice_jitter.h"

struct OpusDecoder;
struct SpeexBits;

using VoiceClock = std::function<uint64_t()>;

// One pull of a talker's playout clock.
struct DecodedFrame {
  std::vector<int16_t> samples;  // frameCount x period x channels
  bool silent = false;           // silence or concealment, no real audio
  bool bufferEmpty = false;
  bool prebuffering = false;
  bool talkEnded = false;
  uint32_t frameCount = 1;
  int channels = 1;
  uint32_t sampleRate = 0;
};

class DecodeBase {
 public:
  virtual ~DecodeBase() = default;
  virtual bool addPacket(std::unique_ptr<IncomingPacket> packet) = 0;
  virtual DecodedFrame decodeFrame(int maxChannels) = 0;
  virtual void remainingSpan(uint32_t rem) = 0;
  virtual int32_t bufferedSpan() = 0;
  virtual void stop() = 0;

  struct Stats {
    uint32_t delayIncreases = 0;
    uint32_t insertedFrames = 0;
    uint32_t lostFrames = 0;
  };
  Stats stats() const {
    LockGuard lock(m_StatsLock);
    return m_Stats;
  }

 protected:
  mutable Mutex m_StatsLock;
  Stats m_Stats GUARDED_BY(m_StatsLock);
};

class Decode : public DecodeBase {
 public:
  static constexpr uint64_t kStaleMs = 5000;
  static constexpr uint32_t kPrebufferLimit = 300;
  static constexpr uint32_t kEndMarkerWindow = 3000;

  Decode(int32_t codec, bool narrowbandOutput, bool speexEnhancement, VoiceClock clock);
  ~Decode() override;
  Decode(const Decode&) = delete;
  Decode& operator=(const Decode&) = delete;

  // Takes the packet; false when the decoder has not been pulled for 5 s.
  bool addPacket(std::unique_ptr<IncomingPacket> packet) override;
  DecodedFrame decodeFrame(int maxChannels) override;
  void remainingSpan(uint32_t rem) override {
    LockGuard lock(m_BufferLock);
    m_Jitter.remainingSpan(rem);
  }
  int32_t bufferedSpan() override;
  void stop() override { m_Stopped = true; }

  uint32_t periodSizeInBytes() const { return m_PeriodSizeInBytes; }
  uint32_t periodSizeInSamples() const { return m_PeriodSizeInSamples; }
  uint32_t sampleRate() const { return m_SampleRate; }
  int32_t activeCodec() const { return m_Codec; }
  size_t queuedPacketsOwned();

  // Ramps at the start or end of `samples` (frames of `channels`).
  void fadeIn(int16_t* samples, int channels) const;
  void fadeOut(int16_t* samples, int channels, uint32_t samplesPerChannel) const;

 private:
  void setCodecParameters(int32_t codec, int channels);
  void setCodec(int32_t codec, int channels);
  void destroyDecoders();
  bool decodeInto(const uint8_t* data, uint32_t size, int16_t* out);
  void conceal(int16_t* out);
  uint32_t unwrapTimestamp(uint16_t voiceId) REQUIRES(m_BufferLock);
  bool splitFrames(std::unique_ptr<IncomingPacket>& packet);
  DecodedFrame silentFrame(int channels, bool prebuffering) const;
  // Retunes the delay after a silent frame, then ticks the buffer.
  DecodedFrame finishRetune(DecodedFrame frame);
  DecodedFrame finish(DecodedFrame frame);

  uint32_t m_PeriodSizeInBytes = 0;
  uint32_t m_PeriodSizeInSamples = 0;
  uint32_t m_SampleRate = 0;
  uint32_t m_BitsPerSample = 16;
  uint32_t m_Channels = 1;
  int32_t m_Codec = -1;

  Mutex m_BufferLock;
  VoiceJitter m_Jitter GUARDED_BY(m_BufferLock);
  std::vector<uint32_t> m_EndMarkers GUARDED_BY(m_BufferLock);
  int32_t m_SeqWraps GUARDED_BY(m_BufferLock) = -1;
  uint16_t m_LastSeq GUARDED_BY(m_BufferLock) = 0;

  void* m_pSpeexState = nullptr;
  std::unique_ptr<SpeexBits> m_pSpeexBits;
  OpusDecoder* m_pOpusDecoder = nullptr;
  // No CELT decoder exists on this platform: codec 3 always takes the
  // missing-decoder branch. That warning, and the one for an invalid codec,
  // come once per talker, since a client can cause them with every packet.
  void* m_pCeltDecoder = nullptr;
  bool m_NoDecoderWarned = false;

  std::atomic<bool> m_Stopped{false};
  std::atomic<bool> m_Talking{false};
  uint32_t m_PrebufferCount = 0;
  std::atomic<uint64_t> m_LastFetchMs{0};
  uint64_t m_FramesOut = 0;
  bool m_Prebuffer = true;
  bool m_NarrowbandOutput = false;
  bool m_SpeexEnhancement = true;
  VoiceClock m_Clock;
};
