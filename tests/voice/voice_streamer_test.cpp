// The voice streamer on a driven clock: pacing, retiring silent talkers,
// talkers that resume during the removal check, several servers, whisper
// keys, partial callback blocks, and the end of its thread.

#include "voice/voice_streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <tuple>

#include "voice/decode_manager.h"
#include "voice/voice_codecs.h"
#include "voice/voice_test_packets.h"

using namespace voice_test;

namespace {

// What the host callbacks saw; function pointers reach it through a global.
struct HostRecord {
  // Guards the three vectors, since the callbacks may run on the streamer's own thread while the
  // test reads them.
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint16_t>> added, removed;
  struct Frame {
    uint64_t serverId;
    uint16_t clientId;
    int bytes;
    int rate;
    bool silent;
  };
  std::vector<Frame> frames;
  // Counts callbacks of all three kinds, and is atomic so that it can be read without the mutex.
  std::atomic<int> calls{0};
};
// Set only between SetUp and TearDown. The callbacks use it unchecked, so none may run outside
// that time.
HostRecord* g_host = nullptr;

void onAdded(uint64_t s, uint16_t c) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  g_host->added.emplace_back(s, c);
  ++g_host->calls;
}
void onRemoved(uint64_t s, uint16_t c) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  g_host->removed.emplace_back(s, c);
  ++g_host->calls;
}
void onVoice(uint64_t s, uint16_t c, const int16_t* samples, int bytes, int rate) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  bool silent = true;
  // `bytes` covers two bytes per sample. One sample other than zero is enough to make the frame
  // count as audio.
  for (int i = 0; i < bytes / 2; ++i) silent = silent && samples[i] == 0;
  g_host->frames.push_back({s, c, bytes, rate, silent});
  ++g_host->calls;
}

VoiceCallbacks allCallbacks() { return VoiceCallbacks{&onVoice, &onAdded, &onRemoved}; }

// A decoder that plays a script: each pull takes the next frame, and once
// the script is done it reports silence with an empty buffer.
class FakeDecode : public DecodeBase {
 public:
  bool addPacket(std::unique_ptr<IncomingPacket>) override { return true; }
  DecodedFrame decodeFrame(int) override {
    ++pulls;
    DecodedFrame f;
    f.samples.assign(960, 0);
    f.sampleRate = 48000;
    if (!script.empty()) {
      // A scripted silent frame leaves `bufferEmpty` alone, unlike the end of the script, so a gap
      // in speech and a drained talker look different to the streamer.
      f.silent = script.front();
      script.pop_front();
      if (!f.silent) f.samples.assign(960, 100);
    } else {
      f.silent = true;
      f.bufferEmpty = true;
    }
    return f;
  }
  void remainingSpan(uint32_t) override {}
  int32_t bufferedSpan() override { return queued; }
  void stop() override {}

  std::deque<bool> script;  // true: a silent frame
  // What bufferedSpan reports; a test sets it to pretend that audio is waiting.
  int32_t queued = 0;
  int pulls = 0;
};

// Stands in for the DecodeManager of fake decoders: removal succeeds unless
// the decoder has audio queued again.
class FakeDecodeManager : public DecodeManager {
 public:
  explicit FakeDecodeManager(std::shared_ptr<PlaybackBase> playback) : DecodeManager(std::move(playback), {}) {}
  bool acceptTalker(int32_t, uint64_t, const IncomingPacket&, float&, int32_t&, bool&) override { return true; }
  bool removeDecoder(uint64_t, int32_t) override {
    ++removals;
    // Without a hook each removal is granted. A hook that returns false plays a talker whose audio
    // came back.
    return onRemove ? onRemove() : true;
  }
  std::function<bool()> onRemove;
  int removals = 0;
};

class VoiceStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_host = &m_Host; }
  void TearDown() override { g_host = nullptr; }

  // No thread is started, so passes happen only when a test calls runPass, and time moves only
  // with `m_Now`. The clock function refers to the fixture, which therefore has to outlive the
  // streamer's use of it.
  std::shared_ptr<VoiceStreamer> makeStreamer(const VoiceCallbacks& callbacks) {
    VoiceStreamerTiming timing;
    timing.now = [this] { return m_Now.load(); };
    timing.startThread = false;
    return std::make_shared<VoiceStreamer>(callbacks, timing);
  }
  // Passes every 10 ms for `ms` milliseconds, as the thread paces them.
  void run(VoiceStreamer& streamer, uint64_t ms) {
    // The pass comes before the clock step, so a run of 130 ms makes 13 passes, at offsets 0 to
    // 120.
    for (uint64_t t = 0; t < ms; t += 10) {
      streamer.runPass();
      m_Now += 10;
    }
  }

  HostRecord m_Host;
  std::atomic<uint64_t> m_Now{10000};
};

}  // namespace

TEST_F(VoiceStreamerTest, PullsEvery20MsAndRetiresAfter80MsWithoutAudio) {
  auto streamer = makeStreamer(allCallbacks());
  FakeDecodeManager manager(streamer);
  streamer->setDecodeManager(&manager);
  FakeDecode decode;
  // Three audio frames; every later pull reports silence and an empty buffer.
  decode.script = {false, false, false};
  ASSERT_TRUE(streamer->addTalker(1, 5, 1.0f, false, &decode, 100));
  EXPECT_EQ(m_Host.added, (std::vector<std::pair<uint64_t, uint16_t>>{{1, 5}}));

  // Pulls fall at 20, 40, 60, 80, 100 and 120 ms. The seventh, at 140 ms, is 80 ms after the last
  // audio and belongs to the next run.
  run(*streamer, 130);
  EXPECT_EQ(decode.pulls, 6) << "one pull per 20 ms";
  EXPECT_EQ(manager.removals, 0);
  run(*streamer, 200);
  // Audio at 20, 40 and 60 ms; silence from then on; retired at the pull
  // 80 ms after the last real frame, and never pulled again.
  EXPECT_EQ(decode.pulls, 7);
  ASSERT_EQ(manager.removals, 1);
  EXPECT_EQ(m_Host.removed, (std::vector<std::pair<uint64_t, uint16_t>>{{1, 5}}));
  ASSERT_GE(m_Host.frames.size(), 7u);
  EXPECT_EQ(m_Host.frames.size(), 7u) << "3 audio frames, then silence for 80 ms";
  // 960 samples of 2 bytes.
  EXPECT_EQ(m_Host.frames[0].bytes, 1920);
  EXPECT_EQ(m_Host.frames[0].rate, 48000);
  EXPECT_EQ(streamer->talkerCount(), 0u);
}

TEST_F(VoiceStreamerTest, TalkerThatResumesDuringRemovalStays) {
  auto streamer = makeStreamer(allCallbacks());
  FakeDecodeManager manager(streamer);
  streamer->setDecodeManager(&manager);
  FakeDecode decode;
  // Runs inside the streamer's removal check. Refusing the removal and refilling the script there
  // imitates a packet that arrives just as the talker is being retired.
  manager.onRemove = [&] {
    decode.queued = 60;  // audio arrived between the pull and the check
    decode.script = {false, false};
    return false;
  };
  streamer->addTalker(1, 5, 1.0f, false, &decode, 100);
  // The script is empty, so the talker is silent from the first pull and the removal check is
  // reached within this run.
  run(*streamer, 100);
  EXPECT_EQ(manager.removals, 1);
  EXPECT_TRUE(m_Host.removed.empty());
  EXPECT_EQ(streamer->talkerCount(), 1u);
  const int pullsBefore = decode.pulls;
  // From here removal is granted again: the two refilled frames play, silence follows, and the
  // talker is retired for good.
  manager.onRemove = nullptr;
  run(*streamer, 200);
  EXPECT_GT(decode.pulls, pullsBefore) << "it is still pulled";
  EXPECT_EQ(m_Host.removed.size(), 1u);
}

// The added and removed callbacks stay unset. The talker must still be played and retired through
// the manager, without those notices.
TEST_F(VoiceStreamerTest, OnlyTheVoiceCallbackSet) {
  VoiceCallbacks callbacks;
  callbacks.onVoiceData = &onVoice;
  auto streamer = makeStreamer(callbacks);
  FakeDecodeManager manager(streamer);
  streamer->setDecodeManager(&manager);
  FakeDecode decode;
  decode.script = {false};
  streamer->addTalker(1, 5, 1.0f, false, &decode, 100);
  run(*streamer, 200);
  EXPECT_TRUE(m_Host.added.empty());
  EXPECT_TRUE(m_Host.removed.empty());
  EXPECT_FALSE(m_Host.frames.empty());
  EXPECT_EQ(manager.removals, 1);
}

TEST_F(VoiceStreamerTest, RealDecodersPerServerAndWhisperStream) {
  auto streamer = makeStreamer(allCallbacks());
  // Manager and streamer read the same driven clock, so their ideas of elapsed time cannot drift
  // apart.
  DecodeManagerServer manager(streamer, [this] { return m_Now.load(); });
  streamer->setDecodeManager(&manager);
  OpusTestEncoder encoder;

  // The first packet of a talker that is empty creates nothing.
  manager.addVoicePacket(1, voicePacket(9, 0, CODEC_OPUS_VOICE, {}));
  EXPECT_EQ(manager.talkerCount(1), 0u);

  // Client 5 sends the same audio as voice to servers 1 and 2 and as a whisper to server 1. That
  // makes three talkers, because server and whisper both separate one stream from another.
  for (uint16_t i = 0; i < 3; ++i) {
    const Bytes payload = encoder.encode(i);
    manager.addVoicePacket(1, voicePacket(5, i, CODEC_OPUS_VOICE, payload));
    manager.addVoicePacket(2, voicePacket(5, i, CODEC_OPUS_VOICE, payload));
    manager.addVoicePacket(1, voicePacket(5, i, CODEC_OPUS_VOICE, payload, std::nullopt, true));
  }
  EXPECT_EQ(manager.talkerCount(1), 2u);
  EXPECT_EQ(manager.talkerCount(2), 1u);
  using Ids = std::vector<std::pair<uint64_t, uint16_t>>;
  // The whisper stream is announced as 65531, which is -5 in 16 bits, so it does not clash with
  // the voice stream of client 5. Its frames and its removal carry the plain id 5.
  EXPECT_EQ(m_Host.added, (Ids{{1, 5}, {2, 5}, {1, 65531}}));
  // Empty packets with the next ids end each burst.
  for (uint16_t i = 3; i < 5; ++i) {
    manager.addVoicePacket(1, voicePacket(5, i, CODEC_OPUS_VOICE, {}));
    manager.addVoicePacket(2, voicePacket(5, i, CODEC_OPUS_VOICE, {}));
    manager.addVoicePacket(1, voicePacket(5, i, CODEC_OPUS_VOICE, {}, std::nullopt, true));
  }
  // Long enough for the prebuffering, three 20 ms frames and the 80 ms of silence that retire a
  // talker.
  run(*streamer, 600);
  std::map<uint64_t, int> audioPerServer;
  for (const HostRecord::Frame& f : m_Host.frames) {
    EXPECT_EQ(f.clientId, 5) << "whisper frames carry the client id too";
    EXPECT_EQ(f.bytes, 1920);
    EXPECT_EQ(f.rate, 48000);
    audioPerServer[f.serverId] += f.silent ? 0 : 1;
  }
  EXPECT_EQ(audioPerServer[1], 6) << "voice and whisper of server 1";
  EXPECT_EQ(audioPerServer[2], 3);
  // Sorted because the order in which the three talkers are retired is not part of the check.
  std::sort(m_Host.removed.begin(), m_Host.removed.end());
  EXPECT_EQ(m_Host.removed, (Ids{{1, 5}, {1, 5}, {2, 5}}));
  EXPECT_EQ(manager.talkerCount(1), 0u);
  EXPECT_EQ(manager.talkerCount(2), 0u);
}

TEST_F(VoiceStreamerTest, StopEndsTheThreadAndNoCallbackFollows) {
  VoiceStreamerTiming timing;  // the real clock and pause
  auto streamer = std::make_shared<VoiceStreamer>(allCallbacks(), timing);
  DecodeManagerServer manager(streamer, {});
  streamer->setDecodeManager(&manager);
  OpusTestEncoder encoder;
  // 50 packets hold one second of audio, far more than the three frames awaited below.
  for (uint16_t i = 0; i < 50; ++i) manager.addVoicePacket(1, voicePacket(5, i, CODEC_OPUS_VOICE, encoder.encode(i)));
  // Wait for the thread to deliver a few frames.
  for (int i = 0; i < 2000; ++i) {
    {
      // Held only for the look at the frames and released before the sleep, so the streamer's
      // thread can go on delivering.
      std::lock_guard<std::mutex> lock(m_Host.mutex);
      if (m_Host.frames.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(m_Host.frames.size(), 3u);
  streamer->stop();
  // Taken after stop() has returned, so any callback that still came would raise the counter above
  // this number.
  const int calls = m_Host.calls.load();
  manager.addVoicePacket(1, voicePacket(6, 0, CODEC_OPUS_VOICE, encoder.encode(0)));
  // The one talker counted is client 5, whose decoder outlives the stop; client 6 is the one
  // refused.
  EXPECT_EQ(manager.talkerCount(1), 1u) << "a talker the stopped streamer refuses is not kept";
  EXPECT_EQ(m_Host.calls.load(), calls) << "the thread is joined and the new talker refused";
}
