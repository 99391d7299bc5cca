// End-to-end: voice clients join the real kl3server's default virtual server
// over UDP from 127.0.0.x addresses, see each other, talk and whisper, and
// are refused or dropped as a user would meet it; the administrator changes
// the server over raw ServerQuery. The server is given a test version key
// through its KL3_CLIENT_VERSION_KEY setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/crypt/sha1_base64.h"
#include "query_line.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "admission_process_fixture.h"

namespace {

using namespace admission_process;

using protocol_test::ClientInitFields;
using protocol_test::ForwardedVoice;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;
using protocol_test::VoiceClient;

// The voice and whisper packets a client got within `ms`; what it had before
// is dropped.
std::vector<ForwardedVoice> heardWithin(ProtocolClient& client, VoiceClient& voice, int ms) {
  auto heard = voice.forwarded(ms);
  client.clearReceived();
  return heard;
}

// Waits up to 10 s for the first packet, then a little more for a duplicate.
std::vector<ForwardedVoice> heardSoon(ProtocolClient& client, VoiceClient& voice) {
  for (int i = 0; i < 100 && voice.forwarded(100).empty(); ++i) {}
  auto heard = voice.forwarded(300);
  client.clearReceived();
  return heard;
}

TEST_F(AdmissionProcessTest, ClientsJoinSeeEachOtherAndTalk) {
  ASSERT_EQ(serverEdit("virtualserver_log_client=1"), kOk);
  auto a = client("127.0.0.2");
  const std::string init = join(*a, "alice");
  ASSERT_EQ(init.rfind("initserver ", 0), 0u) << init << serverLogs(dir.path());
  EXPECT_EQ(unescapedFieldOf(init, "acn"), "alice");
  EXPECT_EQ(unescapedFieldOf(init, "aclid"), std::to_string(a->clientId()));
  EXPECT_EQ(unescapedFieldOf(init, "pv"), "7");
  const auto list = a->waitForCommand("channellist ", 10000);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(a->waitForCommand("channellistfinished", 10000).has_value());
  const std::string channelId = unescapedFieldOf(*list, "cid");

  // The log names the client with its database id and where it came from.
  const std::regex connected(
      "client connected 'alice'\\(id:([0-9]+)\\) from 127\\.0\\.0\\.2:" + std::to_string(a->local().port()) + "\n");
  std::smatch logged;
  std::string logs;
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    logs = serverLogs(dir.path());
    return std::regex_search(logs, logged, connected);
  })) << logs;

  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(b->waitForCommand("channellistfinished", 10000).has_value());
  std::optional<std::string> enter;
  while ((enter = a->waitForCommand("notifycliententerview", 10000)) &&
         unescapedFieldOf(*enter, "clid") != std::to_string(b->clientId())) {}
  ASSERT_TRUE(enter.has_value());
  EXPECT_EQ(enter->rfind("notifycliententerview cfid=0 ctid=" + channelId + " reasonid=0 ", 0), 0u) << *enter;
  // B learns alice's database id from the channel's client list.
  std::optional<std::string> aliceSeen;
  while ((aliceSeen = b->waitForCommand("notifycliententerview", 10000)) &&
         unescapedFieldOf(*aliceSeen, "clid") != std::to_string(a->clientId())) {}
  ASSERT_TRUE(aliceSeen.has_value());
  if (!logged.empty()) {
    EXPECT_EQ(unescapedFieldOf(*aliceSeen, "client_database_id"), logged[1].str());
  }

  VoiceClient voiceA(*a), voiceB(*b);
  voiceA.sendVoice(300, 4, "frame");
  auto heard = heardSoon(*b, voiceB);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, VOICE);
  EXPECT_EQ(heard[0].voicePacketId, 300);
  EXPECT_EQ(heard[0].talkerId, a->clientId());
  EXPECT_EQ(heard[0].codec, 4);
  EXPECT_EQ(std::string(heard[0].data.begin(), heard[0].data.end()), "frame");
  EXPECT_TRUE(heardWithin(*a, voiceA, 300).empty());

  // A whisper to everybody in the talker's channel.
  voiceA.sendWhisper(301, 4, 3, 1, 0, "psst");
  heard = heardSoon(*b, voiceB);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, VOICE_WHISPER);
  EXPECT_EQ(heard[0].talkerId, a->clientId());
  EXPECT_EQ(std::string(heard[0].data.begin(), heard[0].data.end()), "psst");
  EXPECT_TRUE(heardWithin(*a, voiceA, 300).empty());

  // Two clients in a channel reach the forced-silence minimum of 2: voice
  // stops, whispers still get through.
  ASSERT_EQ(serverEdit("virtualserver_min_clients_in_channel_before_forced_silence=2"), kOk);
  std::optional<std::string> edited;
  while ((edited = b->waitForCommand("notifychanneledited", 10000)) &&
         unescapedFieldOf(*edited, "channel_forced_silence") != "1") {}
  ASSERT_TRUE(edited.has_value());
  voiceA.sendVoice(302, 4, "silenced");
  voiceA.sendWhisper(303, 4, 3, 1, 0, "still");
  heard = heardSoon(*b, voiceB);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, VOICE_WHISPER);
  EXPECT_EQ(heard[0].voicePacketId, 303);

  // With a minimum of 1 a whisper that reaches one listener is too many;
  // the talker hears of it once per 16 voice packet ids, on the 16th.
  ASSERT_EQ(serverEdit("virtualserver_min_clients_in_channel_before_forced_silence=1"), kOk);
  for (uint16_t id = 0; id < 15; ++id) voiceA.sendWhisper(id, 4, 3, 1, 0, "x");
  EXPECT_FALSE(a->waitForCommand("error", 1000).has_value());
  voiceA.sendWhisper(15, 4, 3, 1, 0, "x");
  const auto tooMany = a->waitForCommand("error", 10000);
  ASSERT_TRUE(tooMany.has_value());
  EXPECT_EQ(*tooMany,
            "error id=1803 msg=too\\smany\\swhisper\\stargets extra_msg=Targeted:\\s1,\\sallowed\\sby\\s"
            "VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE:\\s1");
  EXPECT_FALSE(a->waitForCommand("error", 1000).has_value());
  EXPECT_TRUE(heardWithin(*b, voiceB, 300).empty());
}

// Each refused join gets one error and leaves no client behind; an edit
// that sets a property of the wrong size or form is refused and changes
// nothing.
TEST_F(AdmissionProcessTest, RefusedJoinsAndEditsGetOneErrorEach) {
  struct Case {
    const char* address;
    std::string before;  // serveredit first, when not empty
    std::function<void(ClientInitFields&)> change;
    std::string expected;  // the whole error line, or just its id
  };
  const Case cases[] = {
      {"127.0.0.4", "", [](ClientInitFields& f) { f.signature = std::string(86, 'A') + "=="; }, "525"},
      {"127.0.0.5", "", [](ClientInitFields& f) { f.signature = "not-base64!"; }, "1"},
      {"127.0.0.6", "", [](ClientInitFields& f) { f.version = "3.5.0 [Build: 1500000000]"; }, "522"},
      {"127.0.0.7", "virtualserver_needed_identity_security_level=30", [](ClientInitFields&) {},
       "error id=519 msg=could\\snot\\svalidate\\sclient\\sidentity extra_msg=30"},
      {"127.0.0.8", "virtualserver_needed_identity_security_level=8 virtualserver_password=right",
       [](ClientInitFields& f) { f.serverPassword = sha1Base64("wrong"); }, "1028"},
  };
  for (const Case& c : cases) {
    if (!c.before.empty()) {
      ASSERT_EQ(serverEdit(c.before), kOk) << c.before;
    }
    auto x = client(c.address);
    ClientInitFields fields;
    c.change(fields);
    const std::string answer = protocol_test::joinServer(*x, key, fields, 20000);
    if (c.expected.find(' ') == std::string::npos) {
      EXPECT_EQ(unescapedFieldOf(answer, "id"), c.expected) << c.address << " " << answer;
    } else {
      EXPECT_EQ(answer, c.expected) << c.address;
    }
    EXPECT_FALSE(x->waitForCommand("error", 500).has_value()) << c.address;
    EXPECT_FALSE(x->waitForCommand("initserver", 0).has_value()) << c.address;
    EXPECT_EQ(voiceClientsOnline(), 0) << c.address;
  }

  // The right password lets a client in.
  auto admitted = client("127.0.0.9");
  ClientInitFields withPassword;
  withPassword.serverPassword = sha1Base64("right");
  ASSERT_EQ(protocol_test::joinServer(*admitted, key, withPassword, 20000).rfind("initserver ", 0), 0u);
  admitted.reset();
  ASSERT_EQ(serverEdit("virtualserver_password="), kOk);

  // Four joins from one address within a second: the handshakes come
  // first, then the four clientinit commands together; one of them goes
  // over the address's flood limit.
  std::vector<std::unique_ptr<ProtocolClient>> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(client("127.0.0.10"));
    bool shaken = false;
    for (int attempt = 0; attempt < 3 && !shaken; ++attempt) {
      if (attempt > 0) crowd.back()->changePort();
      shaken = crowd.back()->handshake();
    }
    ASSERT_TRUE(shaken);
  }
  for (auto& member : crowd) {
    ClientInitFields fields;
    fields.nickname = "crowd" + std::to_string(member->local().port());
    member->sendCommand(protocol_test::clientInitText(*member, key, fields));
  }
  int admittedCount = 0;
  std::vector<std::string> refusals;
  for (auto& member : crowd) {
    std::optional<std::string> answer;
    for (int i = 0; i < 200 && !answer; ++i) {
      answer = member->waitForCommand("initserver", 50);
      if (!answer) answer = member->waitForCommand("error", 50);
    }
    ASSERT_TRUE(answer.has_value());
    if (answer->rfind("initserver", 0) == 0) {
      ++admittedCount;
    } else {
      refusals.push_back(*answer);
      EXPECT_FALSE(member->waitForCommand("error", 500).has_value());
    }
  }
  EXPECT_EQ(admittedCount, 3);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0],
            "error id=3329 msg=connection\\sfailed,\\syou\\sare\\sbanned "
            "extra_msg=flood\\sprevention,\\splease\\stry\\sagain\\slater");

  // Edits that break a property's rules.
  const struct {
    const char* change;
    const char* answer;
  } edits[] = {
      {"virtualserver_hostbanner_gfx_interval=59", "error id=1541 msg=invalid\\sparameter\\ssize\n\r"},
      {"virtualserver_hostbanner_gfx_interval=60", kOk},
      {"virtualserver_nickname=a.bc", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"virtualserver_filebase=x", "error id=1538 msg=invalid\\sparameter\n\r"},
  };
  for (const auto& e : edits) EXPECT_EQ(serverEdit(e.change), e.answer) << e.change;
  const std::string info = admin().command("serverinfo");
  EXPECT_EQ(fieldOf(info, "virtualserver_hostbanner_gfx_interval"), "60");
  EXPECT_NE(fieldOf(info, "virtualserver_nickname"), "a.bc");
}

// A client that stops answering is dropped once its 19th ping goes
// unanswered; the others see it leave with a lost connection. The server
// pings once a second, so this takes about twenty seconds of real time.
// The sockets of this machine bound on 127.0.0.1:`port` (from /proc/net/udp).
size_t loopbackSocketsOn(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  size_t count = 0;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    count += local == wanted;
  }
  return count;
}

TEST_F(AdmissionProcessTest, ClientsSpreadOverTheUdpThreadsHearEachOtherAndTheirPortIsNotShared) {
  // One socket per UDP thread (5 unless set otherwise) reads the voice port;
  // the kernel spreads clients over them by address.
  EXPECT_EQ(loopbackSocketsOn(voicePort()), 5u);
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = client("127.0.0." + std::to_string(2 + i));
    ASSERT_EQ(join(*c, "talker" + std::to_string(i)).rfind("initserver ", 0), 0u);
    ASSERT_TRUE(c->waitForCommand("channellistfinished", 10000).has_value());
    clients.push_back(std::move(c));
  }
  ASSERT_EQ(voiceClientsOnline(), kClients);
  std::vector<VoiceClient> voices;
  for (auto& c : clients) voices.emplace_back(*c);
  for (int i = 0; i < kClients; ++i) voices[i].sendVoice(static_cast<uint16_t>(600 + i), 4, "from" + std::to_string(i));

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("listener " + std::to_string(i));
    std::set<uint16_t> talkers;
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(10));
    while (talkers.size() < kClients - 1 && std::chrono::steady_clock::now() < deadline) {
      for (const ForwardedVoice& heard : voices[i].forwarded(100)) {
        const auto from =
            static_cast<int>(std::find_if(clients.begin(), clients.end(),
                                          [&](const auto& c) { return c->clientId() == heard.talkerId; }) -
                             clients.begin());
        ASSERT_LT(from, kClients);
        EXPECT_EQ(heard.voicePacketId, 600 + from);
        EXPECT_EQ(std::string(heard.data.begin(), heard.data.end()), "from" + std::to_string(from));
        talkers.insert(heard.talkerId);
      }
      clients[i]->clearReceived();
    }
    EXPECT_EQ(talkers.size(), static_cast<size_t>(kClients - 1));
    EXPECT_EQ(talkers.count(clients[i]->clientId()), 0u);
  }

  // A second virtual server cannot take the port, though the kernel would
  // let one more socket of this process share it. One made on a port of its
  // own is refused the move onto the port, with what its start would answer;
  // stopped and given the port in its stored row all the same (a database
  // edited by hand), its start is refused.
  const std::string inUse =
      "error id=" + std::to_string(ERROR_port_already_in_use) + " msg=port\\salready\\sin\\suse\n\r";
  const uint16_t ownPort = freeLoopbackPort(SOCK_DGRAM);
  const std::string created =
      admin().command("servercreate virtualserver_name=Twin virtualserver_port=" + std::to_string(ownPort));
  const std::string twin = fieldOf(created, "sid");
  ASSERT_NE(twin, "<none>") << created;
  EXPECT_EQ(admin().command("use " + twin), kOk);
  EXPECT_EQ(serverEdit("virtualserver_port=" + std::to_string(voicePort())), inUse);
  EXPECT_EQ(fieldOf(admin().command("serverinfo"), "virtualserver_port"), std::to_string(ownPort));
  EXPECT_EQ(serverEdit("virtualserver_port=" + std::to_string(ownPort)), kOk) << "its own port is no other's";
  EXPECT_EQ(admin().command("serverstop sid=" + twin), kOk);
  // Stopped from its own session, the server goes down after the answer.
  EXPECT_TRUE(ServerProcess::waitFor([&] {
    const std::string list = admin().command("serverlist");
    const size_t record = list.find("virtualserver_id=" + twin + " ");
    if (record == std::string::npos) return false;
    const std::string fields = list.substr(record, list.find_first_of("|\n", record) - record);
    return fields.find(" virtualserver_status=offline") != std::string::npos;
  }));
  database->select("UPDATE servers SET server_port = " + std::to_string(voicePort()) + " WHERE server_id = " + twin);
  EXPECT_EQ(admin().command("serverstart sid=" + twin), inUse);
  EXPECT_EQ(loopbackSocketsOn(voicePort()), 5u);
}

TEST_F(AdmissionProcessTest, ASilentClientIsDroppedAndTheOthersSeeItLeave) {
  auto a = client("127.0.0.2");
  ASSERT_EQ(join(*a, "alice").rfind("initserver ", 0), 0u);
  const auto list = a->waitForCommand("channellist ", 10000);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(a->waitForCommand("channellistfinished", 10000).has_value());
  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(b->waitForCommand("channellistfinished", 10000).has_value());
  ASSERT_EQ(voiceClientsOnline(), 2);

  VoiceClient(*b).goSilent();
  b->clearReceived();
  std::optional<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(90));
  while (!left && std::chrono::steady_clock::now() < deadline) {
    left = a->waitForCommand("notifyclientleftview", 500);
    b->pump(10);  // B reads what arrives and answers nothing
  }
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, "notifyclientleftview cfid=" + unescapedFieldOf(*list, "cid") +
                       " ctid=0 reasonid=3 reasonmsg=connection\\slost clid=" + std::to_string(b->clientId()));
  size_t pings = 0;
  for (const auto& packet : b->received()) pings += packet.type == PING;
  EXPECT_GE(pings, 19u);
  EXPECT_EQ(voiceClientsOnline(), 1);
}

// A server whose voice clients may have 64 KiB of commands waiting each.
class BoundedQueueTest : public AdmissionProcessTest {
 protected:
  BoundedQueueTest() { setup.arguments.push_back("voice_send_queue_bytes=65536"); }
};

TEST_F(BoundedQueueTest, AClientThatStopsAcknowledgingIsDroppedOnceItsQueuedCommandsPassTheBound) {
  auto a = client("127.0.0.2");
  ASSERT_EQ(join(*a, "alice").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(a->waitForCommand("channellistfinished", 10000).has_value());
  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(b->waitForCommand("channellistfinished", 10000).has_value());
  a->forgetReceived();

  // B stays alive (it answers pings) but acknowledges nothing, while server
  // messages of 900 letters that hardly compress flood in; A reads them.
  b->withholdAcks = true;
  constexpr int kMessages = 150;
  uint32_t seed = 12345;
  int toldA = 0;
  std::optional<std::string> left;
  for (int i = 0; i < kMessages; ++i) {
    std::string text(900, 'a');
    for (char& letter : text) {
      seed = seed * 1103515245u + 12345u;
      letter = static_cast<char>('a' + (seed >> 16) % 26);
    }
    ASSERT_EQ(admin().command("sendtextmessage targetmode=3 target=1 msg=" + text), kOk) << i;
    b->pump(1);
    while (auto told = a->waitForCommand("notifytextmessage", 1)) ++toldA;
    if (!left) left = a->waitForCommand("notifyclientleftview", 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(10));
  while ((!left || toldA < kMessages) && std::chrono::steady_clock::now() < deadline) {
    if (auto told = a->waitForCommand("notifytextmessage", 10)) ++toldA;
    if (!left) left = a->waitForCommand("notifyclientleftview", 10);
    b->pump(1);
  }
  ASSERT_TRUE(left.has_value());
  EXPECT_NE(left->find(" reasonid=3 reasonmsg=connection\\slost clid=" + std::to_string(b->clientId())),
            std::string::npos)
      << *left;
  EXPECT_EQ(toldA, kMessages);  // the client that acknowledges gets every message
  EXPECT_EQ(voiceClientsOnline(), 1);
  EXPECT_EQ(serverLogLines(dir.path(), "Dropping client " + std::to_string(b->clientId()) +
                                           " because its queued commands passed 65536 bytes")
                .size(),
            1u)
      << serverLogs(dir.path());
}

}  // namespace
