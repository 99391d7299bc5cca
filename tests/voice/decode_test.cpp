// One talker's decoding on a driven clock: burst playout against a direct
// libopus decode, the fades, codec switches, frame splitting, voice-id
// wrapping, staleness and the missing CELT decoder.

#include "voice/decode.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/log_recorder.h"
#include "voice/fade_table.h"
#include "voice/voice_codecs.h"
#include "voice/voice_test_packets.h"

using namespace voice_test;

namespace {

// The counter sits behind a shared_ptr that the clock function copies, so a test can move time
// forward after the decoder has taken the function.
struct DrivenClock {
  std::shared_ptr<std::atomic<uint64_t>> ms = std::make_shared<std::atomic<uint64_t>>(1000);
  VoiceClock fn() const {
    auto p = ms;
    return [p] { return p->load(); };
  }
};

// Computes the expected fade independently of the decoder. Table entries are fractions of 32768,
// so a sample of 1000 under entry 16464 becomes 16464000 >> 15 = 502, and an entry of 32768 leaves
// the sample as it is. A step of 6 reads every sixth entry.
std::vector<int16_t> faded(std::vector<int16_t> pcm, bool in, uint32_t ramp, uint32_t step) {
  for (uint32_t i = 0; i < ramp; ++i) {
    // A fade-out runs backwards from the last sample, so entry 0 silences the very end of the
    // frame.
    int16_t& s = in ? pcm[i] : pcm[pcm.size() - 1 - i];
    s = static_cast<int16_t>((int32_t{s} * kFadeTable[i * step]) >> 15);
  }
  return pcm;
}

// Pulls until a frame carries audio (at most `limit` pulls); counts the
// silent ones before it.
DecodedFrame pullFirstAudio(Decode& decode, int& silentBefore, int limit = 20) {
  silentBefore = 0;
  for (int i = 0; i < limit; ++i) {
    DecodedFrame f = decode.decodeFrame(1);
    if (!f.silent) return f;
    ++silentBefore;
  }
  // Reached when all `limit` pulls were silent; `silentBefore` then equals `limit`.
  return {};
}

}  // namespace

// Opus decoding carries state from frame to frame. The frames match the direct decode only if the
// decoder takes all eight packets once, in order, and without feeding silence or a concealed frame
// in between.
TEST(Decode, OpusBurstMatchesDirectDecodeBetweenFadesAndEndsOnce) {
  DrivenClock clock;
  Decode decode(CODEC_OPUS_VOICE, false, true, clock.fn());
  OpusTestEncoder encoder;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 8; ++i) payloads.push_back(encoder.encode(i));
  const std::vector<std::vector<int16_t>> direct = directOpusDecode(payloads);

  // Two packets first: the talker prebuffers before the first real frame.
  for (uint16_t i = 0; i < 2; ++i) EXPECT_TRUE(decode.addPacket(voicePacket(7, i, CODEC_OPUS_VOICE, payloads[i])));
  // Only two packets are queued here; the other six follow after the first audio frame, so the
  // burst grows while it is being played.
  int silent = 0;
  DecodedFrame first = pullFirstAudio(decode, silent);
  EXPECT_LE(silent, 6);
  EXPECT_GE(silent, 1);
  ASSERT_EQ(first.samples.size(), 960u);
  EXPECT_EQ(first.sampleRate, 48000u);
  EXPECT_EQ(first.samples, faded(direct[0], true, 480, 1)) << "the first frame fades in over 480 samples";
  // Table entry 0 is 0, so the first sample is zero whatever the signal was.
  EXPECT_EQ(first.samples[0], 0);

  for (uint16_t i = 2; i < 8; ++i) decode.addPacket(voicePacket(7, i, CODEC_OPUS_VOICE, payloads[i]));
  decode.addPacket(voicePacket(7, 8, CODEC_OPUS_VOICE, {}));  // end of the burst
  // Frames 1 to 6 lie between the two fades and must equal the direct decode sample for sample.
  // Frame 7 is left out because it is faded.
  for (size_t i = 1; i < 7; ++i) {
    DecodedFrame f = decode.decodeFrame(1);
    EXPECT_FALSE(f.silent);
    EXPECT_FALSE(f.talkEnded);
    EXPECT_EQ(f.samples, direct[i]) << "frame " << i;
  }
  DecodedFrame last = decode.decodeFrame(1);
  EXPECT_EQ(last.samples, faded(direct[7], false, 480, 1)) << "the frame before the empty packet fades out";
  EXPECT_EQ(last.samples.back(), 0);

  DecodedFrame end = decode.decodeFrame(1);
  EXPECT_TRUE(end.silent);
  EXPECT_TRUE(end.bufferEmpty);
  EXPECT_TRUE(end.talkEnded);
  EXPECT_EQ(decode.bufferedSpan(), 0);
  // Counts how many of five further pulls still report the end; one repeat is tolerated, a lasting
  // flag is not.
  int endedLater = 0;
  for (int i = 0; i < 5; ++i) endedLater += decode.decodeFrame(1).talkEnded ? 1 : 0;
  EXPECT_LE(endedLater, 1) << "the end is not reported for ever";
}

// Ramp times step is 480 in each case, so every rate walks the same curve: 480 by 1, 160 by 3 or
// 80 by 6. That lasts 10 ms at 48, 16 and 8 kHz, and 15 ms at 32 kHz.
TEST(Decode, FadeRampsPerSampleRate) {
  struct Case {
    int32_t codec;
    uint32_t rate;
    uint32_t ramp;
    uint32_t step;
  };
  for (const Case& c : {Case{CODEC_OPUS_VOICE, 48000, 480, 1}, Case{CODEC_SPEEX_ULTRAWIDEBAND, 32000, 480, 1},
                        Case{CODEC_SPEEX_WIDEBAND, 16000, 160, 3}, Case{CODEC_SPEEX_NARROWBAND, 8000, 80, 6}}) {
    Decode decode(c.codec, false, true, {});
    ASSERT_EQ(decode.sampleRate(), c.rate);
    const uint32_t n = decode.periodSizeInSamples();
    // On a constant input each output sample shows the gain directly, and any sample still at
    // 20000 was left alone or had full gain.
    std::vector<int16_t> in(n, 20000);
    decode.fadeIn(in.data(), 1);
    std::vector<int16_t> out(n, 20000);
    decode.fadeOut(out.data(), 1, n);
    for (uint32_t i = 0; i < c.ramp; ++i) {
      const int16_t expected = static_cast<int16_t>((20000 * kFadeTable[i * c.step]) >> 15);
      ASSERT_EQ(in[i], expected) << c.rate << " sample " << i;
      ASSERT_EQ(out[n - 1 - i], expected) << c.rate << " sample " << i << " from the end";
    }
    EXPECT_EQ(in[0], 0) << c.rate;
    EXPECT_EQ(out[n - 1], 0) << c.rate;
    // The check takes the last sample but one because entry 479 is already full gain. At 48 kHz,
    // entry 478 gives 20000 * 32767 >> 15 = 19999, while entry 479 would give 20000 and fail the
    // comparison.
    EXPECT_LT(in[c.ramp - 2], 20000) << c.rate;
    EXPECT_EQ(in[c.ramp], 20000) << c.rate << ": the ramp ends after " << c.ramp << " samples";
    EXPECT_EQ(out[n - 1 - c.ramp], 20000) << c.rate;
  }
  // With two channels both samples of a pair take the same entry.
  Decode music(CODEC_OPUS_MUSIC, false, true, {});
  // 960 interleaved pairs. The ramp counts pairs, not single values, so index 2 * 480 is the first
  // one past it.
  std::vector<int16_t> stereo(960 * 2, 1000);
  music.fadeIn(stereo.data(), 2);
  for (uint32_t i = 0; i < 480; ++i) ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]) << i;
  EXPECT_EQ(stereo[2 * 480], 1000);
}

TEST(Decode, FadeTableKeepsItsFixedRowsAndRises) {
  // 32768 at the end is exactly full gain under the 15-bit shift, and needs an unsigned 16-bit
  // type.
  const std::vector<std::pair<size_t, uint16_t>> rows = {{0, 0},       {1, 1},       {10, 42},     {60, 1286},
                                                         {120, 4865},  {240, 16464}, {360, 28016}, {420, 31544},
                                                         {478, 32767}, {479, 32768}};
  for (auto [i, v] : rows) EXPECT_EQ(kFadeTable[i], v) << i;
  // Neighbours may be equal, since rounding can give two entries the same value; only a drop
  // fails.
  for (size_t i = 1; i < kFadeTableSize; ++i) ASSERT_LE(kFadeTable[i - 1], kFadeTable[i]) << i;
}

TEST(Decode, OpusVoiceToMusicMakesANewDecoderAndKeepsTheQueue) {
  Decode decode(CODEC_OPUS_VOICE, false, true, {});
  OpusTestEncoder voice;
  OpusTestEncoder music(2);
  std::vector<Bytes> voicePayloads, musicPayloads;
  for (int i = 0; i < 3; ++i) voicePayloads.push_back(voice.encode(i));
  for (int i = 0; i < 3; ++i) musicPayloads.push_back(music.encode(i));
  for (uint16_t i = 0; i < 3; ++i) decode.addPacket(voicePacket(7, i, CODEC_OPUS_VOICE, voicePayloads[i]));
  // Ids go on at 3, so the music packets follow the voice packets in one sequence and the codec
  // changes in mid-stream.
  for (uint16_t i = 0; i < 3; ++i) decode.addPacket(voicePacket(7, 3 + i, CODEC_OPUS_MUSIC, musicPayloads[i]));

  int silent = 0;
  pullFirstAudio(decode, silent);
  EXPECT_EQ(decode.activeCodec(), CODEC_OPUS_VOICE);
  // With the frame from pullFirstAudio, these two pulls use up the three voice packets, so the
  // next pull is the first to meet the new codec.
  decode.decodeFrame(1);
  decode.decodeFrame(1);
  // Each 20 ms frame counts 60 in the span: three music packets make 180, and 120 remain once one
  // is played.
  EXPECT_EQ(decode.bufferedSpan(), 180) << "the music packets stay queued";
  DecodedFrame firstMusic = decode.decodeFrame(1);
  EXPECT_EQ(decode.activeCodec(), CODEC_OPUS_MUSIC);
  EXPECT_EQ(firstMusic.channels, 1) << "mono asked for, mono given";
  EXPECT_EQ(firstMusic.samples.size(), 960u);
  // A fresh decoder reading the music stream gives the same frame.
  EXPECT_EQ(firstMusic.samples, directOpusDecode({musicPayloads[0]})[0]);
  EXPECT_EQ(decode.bufferedSpan(), 120);
}

// One packet with a frame count of 3 and id 100 must play as ids 100, 101 and 102, which is why
// the next packet carries 103.
TEST(Decode, MultiFramePacketIsSplitIntoConsecutiveIds) {
  Decode decode(CODEC_OPUS_VOICE, false, true, {});
  OpusTestEncoder encoder;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 4; ++i) payloads.push_back(encoder.encode(i));
  // The joined payload is cut into equal parts, so the test holds only if the encoder gave all
  // three frames the same size.
  ASSERT_EQ(payloads[0].size(), payloads[1].size());
  ASSERT_EQ(payloads[1].size(), payloads[2].size());
  Bytes three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), payloads[i].begin(), payloads[i].end());
  decode.addPacket(voicePacket(7, 100, CODEC_OPUS_VOICE, three, 3));
  EXPECT_EQ(decode.bufferedSpan(), 180) << "three packets of a third each";
  decode.addPacket(voicePacket(7, 103, CODEC_OPUS_VOICE, payloads[3]));
  decode.addPacket(voicePacket(7, 104, CODEC_OPUS_VOICE, {}, 0));  // a count of 0 is dropped
  // 180 from the split packet plus 60 for id 103; the packet with count 0 adds nothing.
  EXPECT_EQ(decode.bufferedSpan(), 240);

  const auto direct = directOpusDecode(payloads);
  int silent = 0;
  DecodedFrame first = pullFirstAudio(decode, silent);
  EXPECT_EQ(first.samples, faded(direct[0], true, 480, 1));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(decode.decodeFrame(1).samples, direct[i]) << "id " << 100 + i;
}

TEST(Decode, VoiceIdsWrapWithRisingTimestampsAndLatePacketsGoBeforeTheWrap) {
  Decode decode(CODEC_OPUS_VOICE, false, true, {});
  OpusTestEncoder encoder;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 6; ++i) payloads.push_back(encoder.encode(i));
  // Ids 65533 .. 2 in play order; 65534 arrives last.
  const std::vector<std::pair<uint16_t, int>> arrivals = {{65533, 0}, {65535, 2}, {0, 3}, {1, 4}, {2, 5}, {65534, 1}};
  // The second number is the play position: 65533, 65534 and 65535 are 0 to 2, and ids 0, 1 and 2
  // are 3 to 5.
  for (auto [id, index] : arrivals) decode.addPacket(voicePacket(7, id, CODEC_OPUS_VOICE, payloads[index]));
  // Six frames of 60. A wrap taken for a jump back, or a late packet thrown away, would give
  // another span.
  EXPECT_EQ(decode.bufferedSpan(), 360);
  const auto direct = directOpusDecode(payloads);
  int silent = 0;
  EXPECT_EQ(pullFirstAudio(decode, silent).samples, faded(direct[0], true, 480, 1));
  for (size_t i = 1; i < 6; ++i) {
    DecodedFrame f = decode.decodeFrame(1);
    EXPECT_FALSE(f.silent) << i;
    EXPECT_EQ(f.samples, direct[i]) << "play position " << i;
  }
}

// A decoder that has played audio but is no longer pulled must stop taking packets after 5000 ms.
// What counts is the time since the last pull, not since the last packet.
TEST(Decode, StaleDecoderMidBurstRefusesPackets) {
  LogRecorder log;
  DrivenClock clock;
  Decode decode(CODEC_OPUS_VOICE, false, true, clock.fn());
  OpusTestEncoder encoder;
  for (uint16_t i = 0; i < 8; ++i) decode.addPacket(voicePacket(7, i, CODEC_OPUS_VOICE, encoder.encode(i)));
  int silent = 0;
  ASSERT_FALSE(pullFirstAudio(decode, silent).silent);
  *clock.ms += 4999;
  // The clock stood at 1000 during the pulls, so this is 5999, 4999 ms later, and still accepted.
  // One more millisecond reaches the limit, even though this packet has just come in.
  EXPECT_TRUE(decode.addPacket(voicePacket(7, 8, CODEC_OPUS_VOICE, encoder.encode(8))));
  *clock.ms += 1;
  EXPECT_FALSE(decode.addPacket(voicePacket(7, 9, CODEC_OPUS_VOICE, encoder.encode(9))));
  LogRecorder::Line line;
  ASSERT_TRUE(log.waitFor("Stale Decoder detected", &line, std::chrono::milliseconds(0)));
  EXPECT_EQ(line.text, "Stale Decoder detected, terminating it. Was ever active = 1");
  EXPECT_EQ(line.level, LOG_ERROR);
  EXPECT_EQ(line.channel, "Decode");
  decode.decodeFrame(1);
  EXPECT_TRUE(decode.addPacket(voicePacket(7, 10, CODEC_OPUS_VOICE, encoder.encode(10)))) << "a pull revives it";
}

// The codec number doubles as the Speex mode of the encoder. A 20 ms frame holds a fiftieth of the
// rate: 16000 / 50 = 320 samples, or 640 bytes.
TEST(Decode, SpeexModesGiveTheirFrameSizes) {
  struct Case {
    int32_t codec;
    uint32_t rate;
    size_t bytes;
  };
  for (const Case& c : {Case{CODEC_SPEEX_NARROWBAND, 8000, 320}, Case{CODEC_SPEEX_WIDEBAND, 16000, 640},
                        Case{CODEC_SPEEX_ULTRAWIDEBAND, 32000, 1280}}) {
    Decode decode(c.codec, false, true, {});
    SpeexTestEncoder encoder(c.codec);
    for (uint16_t i = 0; i < 8; ++i)
      decode.addPacket(voicePacket(7, i, static_cast<uint8_t>(c.codec), encoder.encode(i)));
    int silent = 0;
    DecodedFrame f = pullFirstAudio(decode, silent);
    EXPECT_FALSE(f.silent) << c.rate;
    EXPECT_EQ(f.sampleRate, c.rate);
    EXPECT_EQ(f.samples.size() * 2, c.bytes);
    EXPECT_EQ(decode.activeCodec(), c.codec);
    // Speex is lossy, so the test asks only that the following frames are not all zero instead of
    // comparing samples.
    int64_t energy = 0;
    for (int i = 0; i < 5; ++i)
      for (int16_t s : decode.decodeFrame(1).samples) energy += std::abs(s);
    EXPECT_GT(energy, 0) << c.rate << ": the tone comes through";
  }
}

TEST(Decode, CeltWithoutDecoderWarnsOnceAndGivesSilence) {
  LogRecorder log;
  Decode decode(CODEC_CELT_MONO, false, true, {});
  Bytes junk(60, 0x55);
  for (uint16_t i = 0; i < 8; ++i) decode.addPacket(voicePacket(7, i, CODEC_CELT_MONO, junk));
  // Twelve pulls outnumber the eight packets, so a warning given per packet or per pull would push
  // the count below past 1.
  for (int i = 0; i < 12; ++i) {
    DecodedFrame f = decode.decodeFrame(1);
    EXPECT_TRUE(f.silent);
    // Silence still comes as a full 20 ms frame: 960 samples of 2 bytes at 48 kHz.
    EXPECT_EQ(f.samples.size() * 2, 1920u);
    EXPECT_EQ(f.sampleRate, 48000u);
    for (int16_t s : f.samples) ASSERT_EQ(s, 0);
  }
  EXPECT_EQ(log.count("CELT codec was not initalised correctly"), 1u);
  EXPECT_EQ(decode.activeCodec(), -1);
  EXPECT_TRUE(decode.decodeFrame(1).bufferEmpty) << "once drained, the talker can be retired";
}

TEST(Decode, UnplayablePacketsAreDroppedWithoutLeaking) {
  // Packets far behind the playout position are passed over by the jitter
  // buffer; the decoder still frees them and stays bounded.
  Decode decode(CODEC_OPUS_VOICE, false, true, {});
  OpusTestEncoder encoder;
  const Bytes payload = encoder.encode(0);
  // Ids 1000 to 1009 and the ten pulls after them set the playout position well ahead of the ids
  // 500 to 599 that follow.
  for (uint16_t i = 1000; i < 1010; ++i) decode.addPacket(voicePacket(7, i, CODEC_OPUS_VOICE, payload));
  for (int i = 0; i < 10; ++i) decode.decodeFrame(1);
  // 2000 packets arrive against 667 pulls, so packets kept until a pull took them would pile up by
  // more than a thousand.
  for (int round = 0; round < 2000; ++round) {
    decode.addPacket(voicePacket(7, static_cast<uint16_t>(500 + round % 100), CODEC_OPUS_VOICE, payload));
    if (round % 3 == 0) decode.decodeFrame(1);
  }
  EXPECT_LE(decode.queuedPacketsOwned(), VoiceJitter::kMaxOwned);
}
