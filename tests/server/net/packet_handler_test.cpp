// A logged-in client on a loopback port: commands in order, acknowledgements,
// pings and their time-out, resends and their time-out, voice checks, the
// fan-out of voice copies, the copies of one command to many clients and
// the client-id map.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "server/net/handler_fixture.h"
#include "support/protocol_client_voice.h"

namespace {
using protocol_test::ProtocolClient;

TEST_F(PacketHandlerTest, CommandsAreAcknowledgedAndPassedOnOnceAndInOrder) {
  auto c = loggedIn("127.0.0.2", 5);
  const uint16_t first = c->sendCommand("channellist");
  c->pump(200);
  ASSERT_TRUE(receiver.waitForCount(1));
  EXPECT_EQ(receiver.commands()[0].text, "channellist");
  EXPECT_EQ(receiver.commands()[0].clientId, 5);
  ASSERT_NE(c->ackFor(first), nullptr);
  EXPECT_EQ(c->ackFor(first)->openedWith, protocol_test::OpenedWith::UNENCRYPTED);

  // A resend of the same id is acknowledged again but not passed on.
  c->clearReceived();
  c->sendRaw(c->buildPacket(COMMAND, first, kFlagNewProtocol, "channellist"));
  c->pump(200);
  EXPECT_NE(c->ackFor(first), nullptr);
  // Without flag 0x20 a COMMAND is dropped unacknowledged.
  const uint16_t old = c->sendCommand("clientlist", COMMAND, 0);
  // A client typing an internal command: passed on without the server-made
  // flag, so the command layer answers it as unknown.
  c->sendRaw(c->buildPacket(COMMAND, old, kFlagNewProtocol, "dummy_connectionlost"));
  c->pump(200);
  EXPECT_NE(c->ackFor(old), nullptr);
  EXPECT_EQ(c->countReceived(ACK), 2u);
  ASSERT_TRUE(receiver.waitForCount(2));
  EXPECT_EQ(receiver.commands()[1].text, "dummy_connectionlost");
  EXPECT_EQ(receiver.commands()[1].flags & CommandInvoker::kFlagServerMade, 0u);
  // The same command in pieces, out of order: joined and passed on in order.
  const std::string longText = "clientupdate client_description=" + std::string(1500, 'd');
  c->holdSends = true;
  c->sendCommand(longText);
  c->sendCommand("whoami");
  auto held = c->takeHeld();
  c->holdSends = false;
  for (auto it = held.rbegin(); it != held.rend(); ++it) c->sendRaw(*it);
  ASSERT_TRUE(receiver.waitForCount(4));
  c->pump(100);
  EXPECT_EQ(receiver.texts(), (std::vector<std::string>{"channellist", "dummy_connectionlost", longText, "whoami"}));
}

TEST_F(PacketHandlerTest, CommandsFromSeveralThreadsArriveOneAtATimeInOrder) {
  start(4);
  auto c = loggedIn("127.0.0.3", 6);
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    expected.push_back("sendtextmessage n=" + std::to_string(i));
    c->sendCommand(expected.back());
  }
  ASSERT_TRUE(receiver.waitForCount(expected.size()));
  EXPECT_EQ(receiver.texts(), expected);
  EXPECT_FALSE(receiver.overlapped.load());
}

TEST_F(PacketHandlerTest, PingsEverySecondAndSilenceDropsTheClient) {
  auto c = loggedIn("127.0.0.4", 11);
  c->withholdPongs = true;
  c->clearReceived();
  advance(1000);
  c->pump(200);
  ASSERT_EQ(c->countReceived(PING), 1u);
  const auto& ping = c->received().back();
  EXPECT_EQ(ping.bytes.size(), 13u);
  EXPECT_EQ(ping.bytes[10], 0x84);

  // Answered pings keep the client.
  c->withholdPongs = false;
  advance(15000);
  c->pump(200);
  EXPECT_EQ(receiver.commands().size(), 0u);
  EXPECT_EQ(handler->findConnection(11)->getUnansweredPingCount(), 0);

  c->withholdPongs = true;
  advance(28000);
  EXPECT_EQ(log.count("because of ping timeout"), 0u);
  advance(2000);
  EXPECT_EQ(log.count("Dropping client 11 because of ping timeout 19 0 0"), 1u);
  ASSERT_TRUE(receiver.waitForCount(1));
  EXPECT_EQ(receiver.commands()[0].text, "dummy_connectionlost immediate=1");
  EXPECT_EQ(handler->findConnection(11), nullptr);
}

TEST_F(PacketHandlerTest, UnacknowledgedCommandsEndTheConnection) {
  // Resends back off (500 ms, then 1.4 times longer each); the first try
  // after the limit ends the connection.
  struct Case {
    bool closeAfter;
    uint64_t stillThereMs;
    uint64_t goneMs;
  };
  uint16_t id = 20;
  for (const Case k : {Case{false, 17000, 25000}, Case{true, 4000, 6000}}) {
    auto c = loggedIn("127.0.0." + std::to_string(id), id);
    const size_t before = receiver.commands().size();
    c->withholdAcks = true;
    c->withholdPongs = true;  // late pongs would stretch the resend time-out
    auto packet = std::make_unique<OutgoingCommandPacket>("notifytextmessage msg=hi", id);
    packet->m_CloseAfter = k.closeAfter;
    handler->sendPacket(std::move(packet), kServerId);
    c->pump(100);
    c->clearReceived();
    advance(k.stillThereMs);
    c->pump(300);
    EXPECT_GE(c->countReceived(COMMAND), 3u) << k.closeAfter;  // resent meanwhile
    EXPECT_NE(handler->findConnection(id), nullptr) << k.closeAfter;
    advance(k.goneMs - k.stillThereMs);
    EXPECT_EQ(handler->findConnection(id), nullptr) << k.closeAfter;
    if (!k.closeAfter) {
      EXPECT_EQ(log.count("Cleaning up connection because of "), 1u);
      EXPECT_EQ(log.count("Dropping client 20 because of resend timeout"), 1u);
      ASSERT_TRUE(receiver.waitForCount(before + 1));
      EXPECT_EQ(receiver.commands().back().text, "dummy_connectionlost immediate=1");
    } else {
      EXPECT_EQ(receiver.commands().size(), before);  // shutting down anyway: no notice
    }
    ++id;
  }
}

TEST_F(PacketHandlerTest, AClientThatDoesNotAcknowledgeIsDisconnectedPastTheBoundOfItsQueuedCommands) {
  // 100 commands of about 570 charged bytes each go out in rounds of 10; a
  // client that acknowledges holds at most one round at a time, one that
  // does not holds all it was sent.
  constexpr uint64_t kLimit = 16384;
  handler->setQueuedCommandLimit(kLimit);
  struct Case {
    bool acknowledges;
    uint16_t id;
  };
  for (const Case k : {Case{true, 30}, Case{false, 31}}) {
    auto c = loggedIn("127.0.0." + std::to_string(k.id), k.id);
    c->withholdAcks = !k.acknowledges;
    const size_t before = receiver.commands().size();
    for (int round = 0; round < 10; ++round) {
      std::string last;
      for (int i = 0; i < 10; ++i) {
        last = "notifytextmessage targetmode=3 msg=" + std::to_string(round * 10 + i) + "\\s" + std::string(360, 'm');
        handler->sendPacket(std::make_unique<OutgoingCommandPacket>(last, k.id), kServerId);
      }
      if (k.acknowledges) {
        ASSERT_TRUE(c->waitForCommand(last)) << round;
        // Each round starts once the server has taken the acknowledgements
        // in: what a slow machine's scheduling holds back is not the client's.
        ASSERT_TRUE(waitUntilAllAcknowledged(k.id)) << round;
      }
    }
    const std::string declared = "Declaring client " + std::to_string(k.id) +
                                 " dead because its queued commands passed " + std::to_string(kLimit) + " bytes";
    const std::string dropped = "Dropping client " + std::to_string(k.id) + " because its queued commands passed " +
                                std::to_string(kLimit) + " bytes";
    EXPECT_EQ(log.count(declared), k.acknowledges ? 0u : 1u);
    advance(1000);
    EXPECT_EQ(handler->findConnection(k.id) == nullptr, !k.acknowledges) << k.acknowledges;
    EXPECT_EQ(log.count(dropped), k.acknowledges ? 0u : 1u);
    if (!k.acknowledges) {
      ASSERT_TRUE(receiver.waitForCount(before + 1));
      EXPECT_EQ(receiver.commands().back().text, "dummy_connectionlost immediate=1");
    } else {
      EXPECT_EQ(receiver.commands().size(), before);
    }
  }
}

TEST_F(PacketHandlerTest, AcknowledgedCloseAfterCommandRemovesTheClient) {
  auto c = loggedIn("127.0.0.5", 12);
  auto packet = std::make_unique<OutgoingCommandPacket>("notifyclientleftview reasonid=5", 12);
  packet->m_CloseAfter = true;
  handler->sendPacket(std::move(packet), kServerId);
  ASSERT_TRUE(c->waitForCommand("notifyclientleftview"));
  c->pump(200);
  EXPECT_EQ(handler->findConnection(12), nullptr);
}

TEST_F(PacketHandlerTest, VoicePacketsAreCheckedBeforeTheyArePassedOn) {
  auto c = loggedIn("127.0.0.6", 13);
  struct Case {
    const char* what;
    uint8_t flags;
    std::string body;  // bytes 13 onwards: voice id (2), codec (1), frame count, data
    bool passed;
  };
  auto body = [](uint8_t codec, int frames, size_t dataBytes) {
    std::string b = {'\0', '\1', static_cast<char>(codec)};
    if (frames >= 0) b += static_cast<char>(frames);
    return b + std::string(dataBytes, 'v');
  };
  const std::vector<Case> cases = {
      {"plain opus", 0, body(4, -1, 20), true},
      {"16 bytes with a frame count flag", kFlagFrameCount, body(4, -1, 0), false},
      {"3 frames, 7 bytes", kFlagFrameCount, body(4, 3, 7), false},
      {"codec 2 with 44 frames", kFlagFrameCount, body(2, 44, 44), false},
      {"codec 1 with 44 frames", kFlagFrameCount, body(1, 44, 44), true},
      {"codec 6", 0, body(6, -1, 10), false},
      {"no frames", kFlagFrameCount, body(4, 0, 10), false},
  };
  uint16_t voiceId = 0;
  for (const Case& k : cases) {
    const int before = receiver.voices.load();
    c->sendRaw(c->buildPacket(VOICE, voiceId++, k.flags, k.body));
    c->pump(150);
    EXPECT_EQ(receiver.voices.load() - before, k.passed ? 1 : 0) << k.what;
  }
}

TEST_F(PacketHandlerTest, VoiceCopiesLeaveTheFirstAloneThenAllTogetherEachWithItsOwnIdAndKey) {
  // Ten listeners and an unknown receiver, which is skipped.
  std::vector<std::unique_ptr<ProtocolClient>> listeners;
  std::vector<uint16_t> receivers;
  for (uint16_t i = 0; i < 10; ++i) {
    listeners.push_back(loggedIn("127.0.2." + std::to_string(i + 1), static_cast<uint16_t>(40 + i)));
    receivers.push_back(static_cast<uint16_t>(40 + i));
  }
  receivers.insert(receivers.begin() + 8, 99);
  const std::string frame = "frame of voice";
  // Rounds of voice packets 300, 301, 302: each listener hears them in order.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const OutgoingVoicePacket voice(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()),
                                    7, static_cast<uint16_t>(300 + round), 0, 4, 0, 1, false,
                                    OutgoingVoicePacket::kNoTrailingByte, false);
    udp->noteBatchesOfThisThread();
    handler->sendVoiceCopies(voice, receivers.data(), receivers.size(), kServerId);
    EXPECT_EQ(udp->noted(), (std::vector<size_t>{1, 9})) << "round " << round;
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    const std::vector<protocol_test::ForwardedVoice> heard = protocol_test::VoiceClient(*listeners[i]).forwarded(200);
    ASSERT_EQ(heard.size(), size_t{kRounds}) << "listener " << i;
    for (size_t k = 0; k < heard.size(); ++k) {
      EXPECT_EQ(heard[k].talkerId, 7);
      EXPECT_EQ(heard[k].voicePacketId, 300 + k) << "listener " << i;
      EXPECT_EQ(std::string(heard[k].data.begin(), heard[k].data.end()), frame);
    }
  }
  // Every copy opened under the listener's own keys (above), and its
  // connection counted them.
  const std::shared_ptr<Connection> first = handler->findConnection(40);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getPacketsSent(KIND_SPEECH), uint64_t{kRounds});
}

TEST_F(PacketHandlerTest, CommandCopiesCarryOneTextEachWithItsOwnIdsInOrderAndAreResentUntilAcknowledged) {
  // Four listeners, the second and fourth taking compressed commands, and an
  // unknown receiver, which is skipped. The first has had a command already,
  // so its ids run ahead of the others'.
  std::vector<std::unique_ptr<ProtocolClient>> listeners;
  std::vector<uint16_t> receivers;
  for (uint16_t i = 0; i < 4; ++i) {
    admitCompressed = i % 2 == 1;
    listeners.push_back(loggedIn("127.0.3." + std::to_string(i + 1), static_cast<uint16_t>(60 + i)));
    receivers.push_back(static_cast<uint16_t>(60 + i));
  }
  admitCompressed = false;
  receivers.insert(receivers.begin() + 2, 99);
  handler->sendPacket(std::make_unique<OutgoingCommandPacket>("notifyearlier", 60), kServerId);
  ASSERT_TRUE(listeners[0]->waitForCommand("notifyearlier"));

  std::string noise;  // does not compress below two datagrams
  uint32_t state = 12345;
  for (int i = 0; i < 1100; ++i) {
    state = state * 1103515245u + 12345u;
    noise += "abcdefghijklmnopqrstuvwxyz0123456789"[(state >> 16) % 36];
  }
  struct Case {
    const char* what;
    std::string text;
    size_t packetsCompressed;  // datagrams of the text to a listener taking compressed commands
    size_t packetsPlain;       // and to one that does not
  };
  const std::vector<Case> cases = {
      {"compressible", "notifycliententerview client_nickname=" + std::string(2000, 'x'), 1, 5},
      {"incompressible", "notifycliententerview client_description=" + noise, 3, 3},
  };
  for (const Case& k : cases) {
    for (auto& listener : listeners) listener->clearReceived();
    // The acknowledgements of what went before are in: the batch below
    // counts what the windows let go of the copies alone.
    for (uint16_t i = 0; i < 4; ++i)
      ASSERT_TRUE(waitUntilAllAcknowledged(static_cast<uint16_t>(60 + i))) << k.what << " listener " << i;
    udp->noteBatchesOfThisThread();
    handler->sendCommandCopies(OutgoingCommandPacket(k.text, 0), receivers.data(), receivers.size(), kServerId);
    // One batch of what the listeners' congestion windows let go at once,
    // the first datagram of each at least; the rest follow their acks.
    ASSERT_EQ(udp->noted().size(), 1u) << k.what;
    EXPECT_GE(udp->noted()[0], listeners.size()) << k.what;
    EXPECT_LE(udp->noted()[0], 2 * k.packetsCompressed + 2 * k.packetsPlain) << k.what;
    for (uint16_t i = 0; i < 4; ++i)
      handler->sendPacket(std::make_unique<OutgoingCommandPacket>("notifyafter", static_cast<uint16_t>(60 + i)),
                          kServerId);
    std::vector<uint16_t> firstIds;
    for (size_t i = 0; i < listeners.size(); ++i) {
      ProtocolClient& listener = *listeners[i];
      ASSERT_TRUE(listener.waitForCommand("notifyafter")) << k.what << " listener " << i;
      EXPECT_EQ(listener.pendingCommands(), (std::deque<std::string>{k.text})) << k.what << " listener " << i;
      // The copy's datagrams, then the command after it, in id order on the
      // wire, each opened with the listener's own key.
      std::vector<uint16_t> ids;
      size_t compressed = 0;
      for (const protocol_test::ServerPacket& packet : listener.received()) {
        if (packet.type != COMMAND) continue;
        ids.push_back(packet.packetId);
        compressed += (packet.flags & kFlagCompressed) != 0;
        EXPECT_EQ(packet.openedWith, protocol_test::OpenedWith::SESSION_KEY) << k.what << " listener " << i;
      }
      const bool takesCompressed = i % 2 == 1;
      ASSERT_EQ(ids.size(), (takesCompressed ? k.packetsCompressed : k.packetsPlain) + 1) << k.what << " " << i;
      for (size_t at = 1; at < ids.size(); ++at)
        EXPECT_EQ(ids[at], static_cast<uint16_t>(ids[0] + at)) << k.what << " listener " << i;
      EXPECT_EQ(compressed, takesCompressed ? 1u : 0u) << k.what << " listener " << i;
      firstIds.push_back(ids[0]);
      listener.forgetReceived();
    }
    EXPECT_NE(firstIds[0], firstIds[2]) << k.what;  // each connection numbers its own copy
  }

  // A listener that does not acknowledge gets the same datagrams again, and
  // they stop once it does.
  ProtocolClient& slow = *listeners[3];
  slow.withholdAcks = true;
  const uint16_t slowId = 63;
  handler->sendCommandCopies(OutgoingCommandPacket(cases[1].text, 0), &slowId, 1, kServerId);
  ASSERT_TRUE(slow.waitForCommand("notifycliententerview"));
  slow.pump(100);
  std::vector<std::vector<uint8_t>> sent;
  for (const protocol_test::ServerPacket& packet : slow.received())
    if (packet.type == COMMAND) sent.push_back(packet.bytes);
  ASSERT_EQ(sent.size(), cases[1].packetsCompressed);
  slow.clearReceived();
  advance(700);
  slow.withholdAcks = false;
  slow.pump(300);
  std::vector<std::vector<uint8_t>> resent;
  for (const protocol_test::ServerPacket& packet : slow.received())
    if (packet.type == COMMAND) resent.push_back(packet.bytes);
  EXPECT_EQ(resent, sent);
  EXPECT_TRUE(waitUntilAllAcknowledged(slowId));
}

TEST_F(PacketHandlerTest, ClientIdMapsAndRemoval) {
  auto a = loggedIn("127.0.0.7", 14);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);
  // A second connection asking for the same id is refused.
  admitAs = 14;
  auto b = client("127.0.0.8");
  ASSERT_TRUE(b->handshake());
  b->sendCommand("clientinit client_nickname=twin");
  const auto refusal = b->waitForCommand("error");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("error id=1793 msg=", 0), 0u) << *refusal;
  b->pump(200);  // the handler drops the connection right after sending
  EXPECT_EQ(log.count("Client trying to use already in use clientID"), 1u);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);

  // Leaving the endpoint map keeps the client reachable by id.
  handler->removeConnectionByEndpoint(a->local());
  EXPECT_EQ(handler->endpointConnectionCount(), 0u);
  ASSERT_NE(handler->findConnection(14), nullptr);
  handler->releaseClient(14);
  EXPECT_EQ(handler->findConnection(14), nullptr);

  // The accepted client leaves the endpoint map 10 s after its handshake.
  auto d = loggedIn("127.0.0.9", 15);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);
  advance(10100);
  d->pump(100);
  EXPECT_EQ(handler->endpointConnectionCount(), 0u);
  EXPECT_NE(handler->findConnection(15), nullptr);
  EXPECT_EQ(receiver.commands().size(), 0u);  // no failure report for an accepted client
}

TEST_F(PacketHandlerTest, StatisticsAreFoldedOnceASecond) {
  auto c = loggedIn("127.0.0.10", 16);
  const uint64_t before = handler->statsConnection().getPacketsReceived(KIND_CONTROL);
  advance(1000);
  EXPECT_GT(handler->statsConnection().getPacketsReceived(KIND_CONTROL), before);
  EXPECT_GT(handler->statsConnection().getPacketsSent(KIND_CONTROL), 0u);
}
}  // namespace

namespace {
TEST_F(PacketHandlerTest, AnAddressChangeIsReportedOnceAndASecondOneWithinTenSecondsIsIgnored) {
  auto c = loggedIn("127.0.0.11", 17);
  c->withholdPongs = true;
  advance(10000);
  c->changePort();
  const uint16_t moved = c->sendCommand("clientlist");
  ASSERT_TRUE(receiver.waitForCount(2));
  EXPECT_EQ(receiver.texts(), (std::vector<std::string>{"dummy_newip", "clientlist"}));
  EXPECT_EQ(receiver.commands()[0].flags & CommandInvoker::kFlagServerMade, CommandInvoker::kFlagServerMade);
  c->pump(200);
  EXPECT_NE(c->ackFor(moved), nullptr);  // answered at the new address
  EXPECT_EQ(handler->findConnection(17)->getPeerAddress(), c->local());

  c->changePort();
  const uint16_t again = c->sendCommand("channellist");
  c->pump(300);
  EXPECT_EQ(c->ackFor(again), nullptr);
  EXPECT_EQ(receiver.commands().size(), 2u);
}

TEST_F(PacketHandlerTest, ClientConnectionReportIsStoredAndBounded) {
  auto c = loggedIn("127.0.0.12", 18);
  EXPECT_EQ(handler->connectionCount(), 1u);
  ParameterParser report;
  report.parseString("connection_server2client_packetloss_speech=0.25 connection_server2client_packetloss_total=1e30");
  EXPECT_EQ(handler->setConnectionInfo(99, report), ERROR_invalid_clientid);
  ASSERT_EQ(handler->setConnectionInfo(18, report), ERROR_ok);
  const std::shared_ptr<Connection> connection = handler->findConnection(18);
  EXPECT_FLOAT_EQ(connection->getServerToClientPacketLoss(0), 0.25f);
  // More loss than packets sent cannot be: capped at what was sent.
  EXPECT_FLOAT_EQ(connection->getServerToClientPacketLoss(3),
                  static_cast<float>(connection->getPacketsSent(KIND_TOTAL)) * 1024.0f);

  bool stale = true;
  std::string text;
  ASSERT_EQ(handler->getConnectionInfoText(18, 0x80, stale, text), ERROR_ok);
  EXPECT_FALSE(stale);
  EXPECT_NE(text.find("connection_server2client_packetloss_speech=0.25"), std::string::npos) << text;
  nowMs += 701;
  ASSERT_EQ(handler->getConnectionInfoText(18, 0x80, stale, text), ERROR_ok);
  EXPECT_TRUE(stale);
  EXPECT_EQ(handler->getConnectionInfoText(99, 0x80, stale, text), ERROR_invalid_clientid);
}
}  // namespace
