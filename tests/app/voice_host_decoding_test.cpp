// End-to-end: a host of the server library that sets the voice callbacks
// (kl3voicehost) hears the voice that clients send to its default server,
// decoded into 20 ms PCM frames, with talkers announced and retired.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admission_process_fixture.h"
#include "support/voice_encoders.h"

namespace {

using namespace admission_process;
using protocol_test::VoiceClient;
using voice_encoding::AnyCodecEncoder;

// One callback line of the host.
struct HostEvent {
  std::string kind;
  uint64_t serverId = 0;
  unsigned clientId = 0;
  int bytes = 0;
  int rate = 0;
  bool silent = false;
  uint64_t atMs = 0;
};

std::vector<HostEvent> hostEvents(const std::string& out) {
  std::vector<HostEvent> events;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    HostEvent e;
    in >> e.kind >> e.serverId >> e.clientId;
    if (e.kind == "voice") {
      int silent = 0;
      in >> e.bytes >> e.rate >> silent >> e.atMs;
      e.silent = silent != 0;
    } else if (e.kind != "talker-added" && e.kind != "talker-removed") {
      continue;
    }
    events.push_back(e);
  }
  return events;
}

class VoiceHostTest : public AdmissionProcessTest {
 protected:
  void SetUp() override {
    setup.program = "kl3voicehost";
    AdmissionProcessTest::SetUp();
  }
  // Joins and waits until the join has ended on the server: the answer to
  // a command sent now comes only after it (a server runs one command at a
  // time), so the client is a talker and listener of its channel by then.
  void joinReady(ProtocolClient& c, const std::string& nickname) {
    ASSERT_NE(join(c, nickname).find("initserver"), std::string::npos);
    c.sendCommand("clientupdate return_code=ready");
    ASSERT_TRUE(c.waitForCommand("error ", 10000).has_value());
  }
  std::vector<HostEvent> events(const std::string& kind, unsigned clientId) {
    std::vector<HostEvent> out;
    for (const HostEvent& e : hostEvents(server->out()))
      if (e.kind == kind && e.clientId == clientId) out.push_back(e);
    return out;
  }
  bool waitForEvent(const std::string& kind, unsigned clientId) {
    return ServerProcess::waitFor([&] { return !events(kind, clientId).empty(); });
  }
  // A burst of `frames` encoded frames, then the empty packet that ends it.
  static void talk(VoiceClient& voice, int codec, int frames, uint16_t firstId = 1) {
    AnyCodecEncoder encoder(codec);
    for (int i = 0; i < frames; ++i)
      voice.sendVoice(static_cast<uint16_t>(firstId + i), static_cast<uint8_t>(codec), encoder.encode(i));
    voice.sendVoice(static_cast<uint16_t>(firstId + frames), static_cast<uint8_t>(codec), std::vector<uint8_t>{});
  }
};

TEST_F(VoiceHostTest, OpusTalkerIsAnnouncedDecodedAndRetired) {
  auto talker = client("127.0.0.2");
  joinReady(*talker, "talker");
  VoiceClient voice(*talker);
  const unsigned id = talker->clientId();
  talk(voice, 4, 10);
  ASSERT_TRUE(waitForEvent("talker-removed", id)) << server->out();

  const auto added = events("talker-added", id);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].serverId, 1u);
  EXPECT_EQ(events("talker-removed", id).size(), 1u);
  const auto frames = events("voice", id);
  ASSERT_FALSE(frames.empty());
  size_t firstAudio = 0;
  while (firstAudio < frames.size() && frames[firstAudio].silent) ++firstAudio;
  EXPECT_LE(firstAudio, 6u) << "at most six silent frames before the audio";
  size_t audio = 0;
  for (const HostEvent& f : frames) {
    EXPECT_EQ(f.bytes, 1920);
    EXPECT_EQ(f.rate, 48000);
    EXPECT_EQ(f.serverId, 1u);
    audio += f.silent ? 0 : 1;
  }
  // Ten packets were sent; on a loaded machine the jitter buffer may drop
  // one that arrives too late for its frame, never add one.
  EXPECT_GE(audio, 1u);
  EXPECT_LE(audio, 10u);
  // Each pull comes at least 20 ms after the one before.
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].atMs - frames[i - 1].atMs, 20u) << i;

  // Stopping while a talker is being decoded ends the streamer cleanly.
  AnyCodecEncoder encoder(4);
  for (uint16_t i = 0; i < 50; ++i) voice.sendVoice(static_cast<uint16_t>(100 + i), 4, encoder.encode(i));
  ASSERT_TRUE(ServerProcess::waitFor([&] { return events("talker-added", id).size() == 2; })) << server->out();
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
}

TEST_F(VoiceHostTest, SpeexModesGiveTheirRatesAndWhisperIsATalkerOfItsOwn) {
  struct Mode {
    int codec;
    int bytes;
    int rate;
  };
  const std::vector<Mode> modes = {{0, 320, 8000}, {1, 640, 16000}, {2, 1280, 32000}};
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (size_t i = 0; i < modes.size(); ++i) {
    clients.push_back(client("127.0.0." + std::to_string(2 + i)));
    joinReady(*clients.back(), "speex" + std::to_string(i));
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    VoiceClient voice(*clients[i]);
    talk(voice, modes[i].codec, 5);
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    const unsigned id = clients[i]->clientId();
    ASSERT_TRUE(waitForEvent("talker-removed", id)) << server->out();
    for (const HostEvent& f : events("voice", id)) {
      EXPECT_EQ(f.bytes, modes[i].bytes) << "codec " << modes[i].codec;
      EXPECT_EQ(f.rate, modes[i].rate) << "codec " << modes[i].codec;
    }
  }

  // A whisper of the first client to the second: announced as 65536 - id,
  // delivered as the id itself, beside the client's normal voice.
  const unsigned id = clients[0]->clientId();
  VoiceClient whisperer(*clients[0]);
  AnyCodecEncoder encoder(4);
  for (uint16_t i = 0; i < 5; ++i) {
    whisperer.sendWhisperList(i, 4, {}, {clients[1]->clientId()}, [&] {
      const auto bytes = encoder.encode(i);
      return std::string(bytes.begin(), bytes.end());
    }());
  }
  whisperer.sendWhisperList(5, 4, {}, {clients[1]->clientId()}, "");
  ASSERT_TRUE(waitForEvent("talker-added", 65536 - id)) << server->out();
  ASSERT_TRUE(ServerProcess::waitFor([&] { return events("talker-removed", id).size() == 2; })) << server->out();
  size_t whisperFrames = 0;
  for (const HostEvent& f : events("voice", id)) whisperFrames += f.rate == 48000 ? 1 : 0;
  EXPECT_GT(whisperFrames, 0u);
  EXPECT_TRUE(events("voice", 65536 - id).empty());
}

TEST_F(VoiceHostTest, CeltIsSilenceWithOneWarningAndStillForwarded) {
  auto talker = client("127.0.0.2");
  auto listener = client("127.0.0.3");
  joinReady(*talker, "talker");
  joinReady(*listener, "listener");
  VoiceClient voice(*talker);
  VoiceClient heard(*listener);
  const unsigned id = talker->clientId();
  talk(voice, 3, 8);
  ASSERT_TRUE(waitForEvent("talker-removed", id)) << server->out();
  for (const HostEvent& f : events("voice", id)) {
    EXPECT_TRUE(f.silent);
    EXPECT_EQ(f.bytes, 1920);
    EXPECT_EQ(f.rate, 48000);
  }
  const std::string logs = serverLogs(dir.path());
  size_t warnings = 0;
  for (size_t at = logs.find("CELT codec was not initalised correctly"); at != std::string::npos;
       at = logs.find("CELT codec was not initalised correctly", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << logs;
  EXPECT_NE(logs.find("|WARNING |Decode"), std::string::npos);
  size_t forwarded = 0;
  for (const auto& v : heard.forwarded(500)) forwarded += v.codec == 3 ? 1 : 0;
  EXPECT_GE(forwarded, 8u) << "listeners still get the voice";
}

}  // namespace
