// Voice and whispers between logged-in clients on the real voice port, the
// forced-silence threshold as a server edit changes it, and a client that
// goes silent leaving the channel.

#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/settings/server_settings.h"
#include "voice/decode_manager.h"
#include "server/virtualserver/clients/client_operations.h"

namespace admission_test {
namespace {

using protocol_test::ForwardedVoice;

// Drives a server with two protocol clients, alice as A and bob as B, and checks what each one
// hears and which commands it is sent. Each test begins with twoClients, which starts the server,
// joins both and wraps them as voice clients; A then mostly talks and drain collects what B heard.
// Settings, mutes and text messages are called on the server directly, while their effects are
// read from the clients. Results that expect silence rest on a bounded wait, so the order of
// sending, draining and waiting for a command matters.
class VoiceTest : public AdmissionTest {
 protected:
  // A and B in the default channel, both through the channel list.
  void twoClients() {
    startServer();
    a = &newClient("127.0.0.2");
    ASSERT_EQ(join(*a, "alice").rfind("initserver", 0), 0u);
    b = &newClient("127.0.0.3");
    ASSERT_EQ(join(*b, "bob").rfind("initserver", 0), 0u);
    // The join is complete for a client only when its channel list has ended. Waiting for both
    // keeps the commands of the login from mixing with those a test waits for.
    ASSERT_TRUE(b->waitForCommand("channellistfinished").has_value());
    ASSERT_TRUE(a->waitForCommand("channellistfinished").has_value());
    {
      // The lock is held for this one read and ends with the block, before any voice is sent.
      VirtualServerBase::ServerLock lock(*server);
      channelId = server->chanClients()->getDefaultChannelID();
    }
    voiceA = std::make_unique<VoiceClient>(*a);
    voiceB = std::make_unique<VoiceClient>(*b);
  }

  // Returns what the client was forwarded and then clears what its connection has received. A
  // command that a test still wants to see must be read before that client is drained; draining
  // the other client leaves it alone.
  std::vector<ForwardedVoice> drain(VoiceClient& client, int ms = 300) {
    auto got = client.forwarded(ms);
    (&client == voiceA.get() ? a : b)->clearReceived();
    return got;
  }

  ProtocolClient* a = nullptr;
  ProtocolClient* b = nullptr;
  std::unique_ptr<VoiceClient> voiceA, voiceB;
  uint64_t channelId = 0;
};

TEST_P(VoiceTest, VoiceReachesTheOtherListenerOnceAndNotTheTalker) {
  if (!ready()) return;
  twoClients();
  // A fatal assertion inside twoClients leaves only that function. Without this check the test
  // would go on with clients or voice wrappers that are still null.
  if (HasFatalFailure()) return;
  voiceA->sendVoice(4711, 4, "opus-frame");
  const auto atB = drain(*voiceB);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].type, VOICE);
  EXPECT_EQ(atB[0].voicePacketId, 4711);
  EXPECT_EQ(atB[0].talkerId, a->clientId());
  EXPECT_EQ(atB[0].codec, 4);
  EXPECT_EQ(std::string(atB[0].data.begin(), atB[0].data.end()), "opus-frame");
  EXPECT_TRUE(drain(*voiceA).empty());

  // The fourth argument picks the channels searched: 1 reaches B in the talker's own channel, and
  // 2, used further down, looks at the parent.
  voiceA->sendWhisper(7, 4, 3, 1, 0, "whisper");
  const auto whispered = drain(*voiceB);
  ASSERT_EQ(whispered.size(), 1u);
  EXPECT_EQ(whispered[0].type, VOICE_WHISPER);
  EXPECT_EQ(whispered[0].talkerId, a->clientId());
  EXPECT_EQ(std::string(whispered[0].data.begin(), whispered[0].data.end()), "whisper");

  // Named directly and through its channel, B still hears it once.
  voiceA->sendWhisperList(8, 4, {channelId}, {b->clientId()}, "both");
  EXPECT_EQ(drain(*voiceB).size(), 1u);
  EXPECT_TRUE(drain(*voiceA).empty());

  // The parent of a top-level channel holds nobody: reported on the frame
  // that completes a run of 16, not before.
  voiceA->sendWhisper(14, 4, 3, 2, 0, "nobody");
  EXPECT_FALSE(a->waitForCommand("error", 300).has_value());
  voiceA->sendWhisper(15, 4, 3, 2, 0, "nobody");
  EXPECT_EQ(a->waitForCommand("error"), "error id=1804 msg=no\\swhisper\\stargets\\sfound");
}

TEST_P(VoiceTest, WhispersReachOnlyListenersWhoseNeededWhisperPowerIsMet) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  // Client settings that leave the channel group out decide the powers.
  auto setPower = [this](ProtocolClient& client, const char* name, int32_t value) {
    VirtualServerBase::ServerLock lock(*server);
    const PermissionItem item{static_cast<int32_t>(getPermissionIdByName(name)), value, false, true};
    const uint64_t databaseId = server->chanClients()->getClient(client.clientId())->getDatabaseID();
    ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(databaseId, item), ERROR_ok);
    server->markClientChanged(client.clientId());
  };
  setPower(*b, "i_client_needed_whisper_power", 50);
  setPower(*a, "i_client_whisper_power", 49);
  // 49 is below the needed 50 and B hears nothing. Raised to 50 the same whisper arrives, so equal
  // power is enough.
  voiceA->sendWhisper(30, 4, 3, 1, 0, "unheard");
  EXPECT_TRUE(drain(*voiceB).empty());
  setPower(*a, "i_client_whisper_power", 50);
  voiceA->sendWhisper(31, 4, 3, 1, 0, "heard");
  EXPECT_EQ(drain(*voiceB).size(), 1u);
}

TEST_P(VoiceTest, ForcedSilenceStopsVoiceButNotWhispersAndTooManyTargetsAreReportedPaced) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_min_clients_in_channel_before_forced_silence=2"), ERROR_ok);
  // B is told of the silenced channel before A speaks, which makes sure that the edit has taken
  // effect and that the missing voice is due to it.
  const auto silenced = b->waitForCommand("notifychanneledited");
  ASSERT_TRUE(silenced.has_value());
  EXPECT_EQ(field(*silenced, "channel_forced_silence"), "1");
  voiceA->sendVoice(1, 4, "muted");
  EXPECT_TRUE(drain(*voiceB).empty());
  // Whispers are held against the same threshold by their number of targets: one target is below 2
  // and passes.
  voiceA->sendWhisper(2, 4, 3, 1, 0, "still");
  EXPECT_EQ(drain(*voiceB).size(), 1u);

  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_min_clients_in_channel_before_forced_silence=1"), ERROR_ok);
  // With the threshold at 1, a single target is already too many. Sixteen refused whispers, ids 0
  // to 15, give one error, sent with id 15. Only B is drained afterwards, as draining A would
  // throw that error away.
  for (uint16_t id = 0; id <= 15; ++id) voiceA->sendWhisper(id, 4, 3, 1, 0, "x");
  EXPECT_TRUE(drain(*voiceB).empty());
  const auto error = a->waitForCommand("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error,
            "error id=1803 msg=too\\smany\\swhisper\\stargets extra_msg=Targeted:\\s1,\\sallowed\\sby\\s"
            "VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE:\\s1");
  EXPECT_FALSE(a->waitForCommand("error", 300).has_value());
}

TEST_P(VoiceTest, ASilentClientLeavesAfterItsPingsGoUnanswered) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  voiceB->goSilent();
  std::optional<std::string> left;
  // Time moves in steps of one second with a short real wait after each, so the server can send
  // its pings and notice the missing answers. The loop ends with the first leave message, or after
  // 60 steps without one.
  for (int second = 0; second < 60 && !left; ++second) {
    advance(1000);
    left = a->waitForCommand("notifyclientleftview", 50);
  }
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, "notifyclientleftview cfid=" + std::to_string(channelId) +
                       " ctid=0 reasonid=3 reasonmsg=connection\\slost clid=" + std::to_string(b->clientId()));
  // Only alice is left in the tree, so the client was really removed and not just announced as
  // gone.
  EXPECT_EQ(treeClientCount(), 1u);
  EXPECT_EQ(log.count("client disconnected 'bob'"), 1u);
}

TEST_P(VoiceTest, AListenerThatMutedTheTalkerHearsNothingUntilItUnmutes) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  // The listener comes first and the muted talkers follow. It silences voice and whispers alike,
  // but only for this listener.
  ASSERT_EQ(server->clients().clientMute(b->clientId(), {a->clientId()}), ERROR_ok);
  voiceA->sendVoice(1, 4, "quiet");
  voiceA->sendWhisper(2, 4, 3, 1, 0, "quiet");
  EXPECT_TRUE(drain(*voiceB).empty());
  // A whisper whose only target muted the talker is dropped without an error.
  EXPECT_FALSE(a->waitForCommand("error", 300).has_value());
  ASSERT_EQ(server->clients().clientUnmute(b->clientId(), {a->clientId()}), ERROR_ok);
  voiceA->sendVoice(3, 4, "loud");
  EXPECT_EQ(drain(*voiceB).size(), 1u);

  // Muting an id that nobody holds is accepted and answered with a notice that the client is gone.
  // An unknown listener, in the last call, is an error.
  ASSERT_EQ(server->clients().clientMute(a->clientId(), {999}), ERROR_ok);
  EXPECT_EQ(a->waitForCommand("notifymutedclientdisconnected"), "notifymutedclientdisconnected clid=999");
  EXPECT_EQ(server->clients().clientMute(999, {a->clientId()}), ERROR_invalid_clientid);
}

TEST_P(VoiceTest, TextMessagesReachTheirRecipients) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  ASSERT_EQ(server->clients().sendTextMessage("hi there", 1, b->clientId(), a->clientId()), ERROR_ok);
  const std::string privateLine =
      "notifytextmessage targetmode=1 msg=hi\\sthere target=" + std::to_string(b->clientId()) +
      " invokerid=" + std::to_string(a->clientId()) + " invokername=alice";
  const auto atB = b->waitForCommand("notifytextmessage");
  ASSERT_TRUE(atB.has_value());
  // Only the beginning is compared, because further fields may follow the name.
  EXPECT_EQ(atB->rfind(privateLine, 0), 0u) << *atB;
  // The sender gets a copy of its own private message. It has to be taken here, or A would find it
  // in place of the server message in the loop below.
  EXPECT_TRUE(a->waitForCommand("notifytextmessage").has_value());

  // An invoker of 0 stands for the server itself, which then signs with id 0 and the name Server.
  ASSERT_EQ(server->clients().sendTextMessage("to all", 3, 0, 0), ERROR_ok);
  for (ProtocolClient* c : {a, b}) {
    EXPECT_EQ(c->waitForCommand("notifytextmessage"),
              "notifytextmessage targetmode=3 msg=to\\sall invokerid=0 invokername=Server");
  }
  struct Case {
    std::string text;
    uint32_t mode;
    uint32_t error;
  };
  // Every case passes the target 999, but only mode 1 looks for a client and fails on it. Modes 0
  // and 4 lie outside the known range, and the byte 0xff can't occur in UTF-8.
  for (const Case& c : {Case{"", 3, ERROR_invalid_parameter_size}, Case{"x", 4, ERROR_invalid_parameter},
                        Case{"x", 0, ERROR_invalid_parameter}, Case{"bad \xff text", 3, ERROR_invalid_parameter},
                        Case{"x", 1, ERROR_invalid_clientid}}) {
    EXPECT_EQ(server->clients().sendTextMessage(c.text, c.mode, 999, 0), c.error) << c.text << " " << c.mode;
  }
}

// The decoder sees the talker key of every copied packet (it refuses them
// all, so each copy asks again).
class RecordingDecoder : public DecodeManager {
 public:
  struct NoPlayback : PlaybackBase {
    bool addTalker(uint64_t, int32_t, float, bool, DecodeBase*, int32_t) override { return false; }
  };
  RecordingDecoder() : DecodeManager(std::make_shared<NoPlayback>(), {}) {}
  bool acceptTalker(int32_t key, uint64_t serverId, const IncomingPacket&, float&, int32_t&, bool&) override {
    // The mutex guards the list between the server handing over packets and the test reading it;
    // keys() returns a copy, so the caller holds no reference into it.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Keys.emplace_back(serverId, key);
    return false;
  }
  std::vector<std::pair<uint64_t, int32_t>> keys() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Keys;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::pair<uint64_t, int32_t>> m_Keys;
};

TEST_P(VoiceTest, ForwardedVoiceIsCopiedToTheDecoderOnlyWhileOneIsSet) {
  if (!ready()) return;
  twoClients();
  if (HasFatalFailure()) return;
  auto decoder = std::make_shared<RecordingDecoder>();
  server->setVoiceCopySink(decoder);
  const uint64_t serverId = server->getServerID();
  const int32_t talker = a->clientId();

  voiceA->sendVoice(1, 4, "opus-frame");
  ASSERT_EQ(drain(*voiceB).size(), 1u) << "forwarding goes on as before";
  voiceA->sendWhisperList(2, 4, {}, {b->clientId()}, "whisper");
  ASSERT_EQ(drain(*voiceB).size(), 1u);
  // A whisper that finds nobody is dropped, and not copied.
  voiceA->sendWhisper(15, 4, 3, 2, 0, "nobody");
  // Waiting for the error makes sure the dropped whisper has been handled before the keys are
  // read.
  EXPECT_TRUE(a->waitForCommand("error").has_value());
  using Keys = std::vector<std::pair<uint64_t, int32_t>>;
  // Voice is keyed by the client id and a whisper by its negative, so the two streams of one
  // talker stay apart.
  EXPECT_EQ(decoder->keys(), (Keys{{serverId, talker}, {serverId, -talker}}));

  server->setVoiceCopySink(nullptr);
  voiceA->sendVoice(3, 4, "opus-frame");
  ASSERT_EQ(drain(*voiceB).size(), 1u);
  // Still the two keys from before: the third packet reached B but was not copied.
  EXPECT_EQ(decoder->keys().size(), 2u);
}

// A parameterised suite runs only where it is instantiated; this one uses just the first backend
// of the list.
INSTANTIATE_TEST_SUITE_P(Sqlite, VoiceTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
}  // namespace admission_test
