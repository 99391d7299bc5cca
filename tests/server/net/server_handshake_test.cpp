// The handshake as a client sees it on a loopback port: INIT1 steps,
// clientinitiv / initivexpand2, clientek and the hand-over of clientinit.

#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "common/variables/start_parameters.h"
#include "crypto/ed25519.h"
#include "server/net/handler_fixture.h"
#include "support/hex.h"

namespace {
using protocol_test::OpenedWith;
using protocol_test::parameterNames;
using protocol_test::ProtocolClient;

// Covers the first exchanges before any connection exists. The table sends step 0 for four builds:
// 1 and 1559144369 get the 32-byte cookie answer, while 2 and 1559144368 get a fixed 16-byte
// refusal. The rest shows what makes step 2 go unanswered: a changed byte, another source port, an
// outdated build, or too many requests in one tick.
TEST_F(PacketHandlerTest, InitStepsAnswerCookieOutdatedBuildAndPuzzle) {
  auto c = client("127.0.0.2");
  struct Case {
    uint32_t build;
    const char* answerHex;  // "" = answered with a cookie
  };
  // The build goes on the wire less 1356998400, so the last two rows are neighbours, 202145968 and
  // 202145969, and pin the exact edge between refused and accepted.
  for (const Case k :
       {Case{1, ""}, Case{2, "4b4c33494e4954310065c8010000020a"},
        Case{1559144368 - 1356998400, "4b4c33494e4954310065c8010000020a"}, Case{1559144369 - 1356998400, ""}}) {
    c->sendRaw(ProtocolClient::init1Step0(k.build, 0x11223344));
    auto answer = c->receiveRaw();
    ASSERT_TRUE(answer) << k.build;
    if (*k.answerHex != 0) {
      EXPECT_EQ(toHex(*answer), k.answerHex) << k.build;
      continue;
    }
    // The cookie answer is a 12-byte header, 16 bytes of cookie, and the client's own step 0 value
    // in the last four bytes, low byte first: 0x11223344 comes back as 44332211. The cookie bytes
    // themselves are not compared.
    ASSERT_EQ(answer->size(), 32u);
    EXPECT_EQ(toHex(std::vector<uint8_t>(answer->begin(), answer->begin() + 12)),
              "4b4c33494e4954310065"
              "8801");
    EXPECT_EQ(toHex(std::vector<uint8_t>(answer->begin() + 28, answer->end())), "44332211");
  }

  // Step 2 with the cookie: a puzzle; a changed byte or another port: silence.
  c->sendRaw(ProtocolClient::init1Step0(1, 7));
  auto cookie = c->receiveRaw();
  ASSERT_TRUE(cookie);
  // The pointer skips the 12-byte header, so step 2 is built from what follows it.
  std::vector<uint8_t> step2 = ProtocolClient::init1Step2(1, cookie->data() + 12);
  std::vector<uint8_t> flipped = step2;
  flipped[25] ^= 1;
  c->sendRaw(flipped);
  EXPECT_FALSE(c->receiveRaw(300));
  // The untouched step 2 now leaves from a different port, so the silence shows that the cookie
  // holds only for the port that asked for it.
  c->changePort();
  c->sendRaw(step2);
  EXPECT_FALSE(c->receiveRaw(300));
  // An outdated build gets nothing in step 2 either.
  c->sendRaw(ProtocolClient::init1Step2(2, cookie->data() + 12));
  EXPECT_FALSE(c->receiveRaw(300));

  auto d = client("127.0.0.3");
  d->sendRaw(ProtocolClient::init1Step0(1, 7));
  cookie = d->receiveRaw();
  ASSERT_TRUE(cookie);
  step2 = ProtocolClient::init1Step2(1, cookie->data() + 12);
  limiter().onTimer(0);  // a fresh tick for the per-address request count
  for (int i = 0; i < 5; ++i) d->sendRaw(step2);
  // Four answers come (each waited for as long as the build needs), the
  // fifth request of the tick gets silence.
  for (int answered = 0; answered < 4; ++answered) {
    auto puzzle = d->receiveRaw(static_cast<int>(patience(std::chrono::milliseconds(2000)).count()));
    ASSERT_TRUE(puzzle) << "answer " << answered + 1 << " of 4";
    ASSERT_EQ(puzzle->size(), 244u);
    // Byte 11 is the step number of the answer: 3 for a puzzle, where the cookie answer above has
    // 1.
    EXPECT_EQ((*puzzle)[11], 3);
    // Bytes 140 to 143 hold the puzzle's level as a big-endian number: 0x2710 is 10000. Without
    // the 12-byte header the same field starts at offset 128.
    EXPECT_EQ(toHex(std::vector<uint8_t>(puzzle->begin() + 140, puzzle->begin() + 144)), "00002710");
  }
  EXPECT_FALSE(d->receiveRaw(300));
}

// One puzzle is solved once and its answer used for every attempt. Since the valid step 4 still
// succeeds after four refused ones, a refusal must not use up the puzzle.
TEST_F(PacketHandlerTest, Step4NeedsTheRightAnswerAndAClientInitIvWithOt1) {
  auto c = client("127.0.0.4");
  std::vector<uint8_t> puzzle = c->fetchPuzzle();
  ASSERT_EQ(puzzle.size(), 232u);
  std::vector<uint8_t> answer = protocol_test::solvePuzzle(puzzle.data());
  std::vector<uint8_t> wrong = answer;
  // A single flipped bit is enough to make the solution wrong while the packet keeps its length
  // and form.
  wrong[290] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    std::string command;
  };
  // Only the first case has a bad answer. The other three carry the correct one, so their silence
  // can come only from the command: ot is not 1, parameters are missing, or the word is not
  // clientinitiv.
  for (const Case& k : {Case{"wrong y", wrong, c->clientInitIv()}, Case{"ot=2", answer, c->clientInitIv("2")},
                        Case{"too few parameters", answer, "clientinitiv alpha=AAAAAAAAAAAAAA== ot=1"},
                        Case{"other command", answer, "clientinit alpha=x omega=y ot=1"}}) {
    c->sendRaw(ProtocolClient::init1Step4(1, k.answer, k.command));
    EXPECT_FALSE(c->receiveRaw(300)) << k.what;
    // A refused step 4 must leave no connection behind, otherwise the count would grow with each
    // failed attempt.
    EXPECT_EQ(handler->endpointConnectionCount(), 0u) << k.what;
  }

  c->sendRaw(ProtocolClient::init1Step4(1, answer, c->clientInitIv()));
  auto expand = c->waitForCommand("initivexpand2");
  ASSERT_TRUE(expand);
  // The vectors compare in order, so this fixes the sequence of the parameters as well as their
  // names.
  EXPECT_EQ(parameterNames(*expand), (std::vector<std::string>{"l", "beta", "omega", "ot", "proof", "tvd", "time"}));
  ASSERT_FALSE(c->received().empty());
  const auto& first = c->received().back();
  // The server's commands start at packet id 0, and this one goes out under the fixed key because
  // the session keys depend on the clientek still to come.
  EXPECT_EQ(first.packetId, 0);
  EXPECT_EQ(first.openedWith, OpenedWith::FIXED_KEY);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);

  // The same step 4 again changes nothing.
  c->sendRaw(ProtocolClient::init1Step4(1, answer, c->clientInitIv()));
  c->pump(200);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);
}

// Time is moved with advance(), so the resend timer can be tested without waiting. An
// unacknowledged command is sent again, and an ACK for its packet id ends that.
TEST_F(PacketHandlerTest, InitIvExpandIsResentUntilAcknowledged) {
  auto c = client("127.0.0.5");
  c->withholdAcks = true;
  ASSERT_TRUE(c->startHandshake());
  // The bytes are copied before clearReceived() empties the list, because the resend is compared
  // with them below.
  const std::vector<uint8_t> first = c->received().back().bytes;
  c->clearReceived();
  advance(600);  // the first resend is due after 500 ms
  c->pump(200);
  ASSERT_EQ(c->countReceived(COMMAND), 1u);
  EXPECT_EQ(c->received().back().bytes, first);  // the same datagram, same encryption
  // Packet id 0 is initivexpand2, the only command outstanding. The 3000 ms that follow would be
  // enough for several more resends if the ACK had not been taken.
  c->sendAck(ACK, 0);
  c->pump(100);
  c->clearReceived();
  advance(3000);
  c->pump(200);
  EXPECT_EQ(c->countReceived(COMMAND), 0u);
}

// Follows a full login and checks which key protects each ACK. The one for clientek still uses the
// fixed key, the one for clientinit the session key, so the switch falls between those two
// commands.
TEST_F(PacketHandlerTest, ClientEkSwitchesKeysAndClientInitReachesTheCallbackOnce) {
  admitAs = 7;
  auto c = client("127.0.0.6");
  ASSERT_TRUE(c->handshake());
  EXPECT_TRUE(c->serverProofValid());
  c->pump(200);
  // The client's clientek has packet id 1, and the clientinit that follows takes the next id.
  const auto* ekAck = c->ackFor(1);
  ASSERT_NE(ekAck, nullptr);
  EXPECT_EQ(ekAck->openedWith, OpenedWith::FIXED_KEY);
  // Finishing the key exchange does not by itself call the admission callback; that waits for
  // clientinit.
  EXPECT_EQ(clientInitCount(), 0u);

  const uint16_t initId = c->sendCommand("clientinit client_nickname=alice");
  c->pump(300);
  const auto* initAck = c->ackFor(initId);
  ASSERT_NE(initAck, nullptr);
  EXPECT_EQ(initAck->openedWith, OpenedWith::SESSION_KEY);
  ASSERT_EQ(clientInitCount(), 1u);
  EXPECT_EQ(clientInits[0].text, "clientinit client_nickname=alice");
  EXPECT_EQ(clientInits[0].packetId, initId);
  EXPECT_EQ(clientInits[0].handshakeStep, 2);
  EXPECT_TRUE(receiver.commands().empty());  // clientinit never reaches the command layer
  // The value set in admitAs comes back through the admitted callback, which shows that the
  // handler carried the admission's result through to the end.
  EXPECT_EQ(admitted.load(), 7);
}

// A client that missed the ACK sends the same clientek again after the server has already switched
// keys. The server must acknowledge it once more and leave the login unharmed, or the client would
// go on resending.
TEST_F(PacketHandlerTest, ResentClientEkIsAcknowledgedAgainAndLoginGoesOn) {
  admitAs = 8;
  auto c = client("127.0.0.7");
  ASSERT_TRUE(c->startHandshake());
  // With holdSends the client builds its datagram but keeps it, so the identical bytes can be sent
  // twice below.
  c->holdSends = true;
  ASSERT_TRUE(c->sendClientEk());
  const std::vector<std::vector<uint8_t>> clientEk = c->takeHeld();
  c->holdSends = false;
  ASSERT_EQ(clientEk.size(), 1u);
  c->sendRaw(clientEk[0]);
  c->pump(200);
  ASSERT_NE(c->ackFor(1), nullptr);
  c->clearReceived();  // as if that ACK was lost: the client resends
  c->sendRaw(clientEk[0]);
  c->pump(200);
  ASSERT_NE(c->ackFor(1), nullptr);
  c->sendCommand("clientinit client_nickname=bob");
  c->pump(300);
  EXPECT_EQ(clientInitCount(), 1u);
  EXPECT_EQ(admitted.load(), 8);
}

// Packets can overtake each other, so commands under session keys may arrive before the clientek
// that creates those keys. The handler parks up to ten of them and handles them in order once
// clientek is in.
TEST_F(PacketHandlerTest, CommandsUnderSessionKeysAheadOfClientEkWaitForIt) {
  admitAs = 9;
  auto c = client("127.0.0.8");
  ASSERT_TRUE(c->startHandshake());
  c->holdSends = true;
  ASSERT_TRUE(c->sendClientEk());
  const std::vector<uint8_t> clientEk = c->takeHeld().at(0);
  // With clientek as packet 1, clientinit is packet 2 and "early n=1" to "early n=10" are packets
  // 3 to 12. Ten fit in the cache, clientinit and the first nine, so packet 12 is the one dropped.
  c->sendCommand("clientinit client_nickname=carol");
  for (int i = 1; i <= 10; ++i) c->sendCommand("early n=" + std::to_string(i));
  std::vector<std::vector<uint8_t>> early = c->takeHeld();
  c->holdSends = false;
  ASSERT_EQ(early.size(), 11u);
  for (const auto& datagram : early) c->sendRaw(datagram);
  c->pump(300);
  EXPECT_EQ(c->countReceived(ACK), 0u);  // parked, not yet opened
  c->sendRaw(clientEk);
  // Nine and not ten: clientinit is parked too, but goes to the admission callback instead of the
  // receiver.
  ASSERT_TRUE(receiver.waitForCount(9));
  c->pump(300);
  ASSERT_EQ(clientInitCount(), 1u);
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) expected.push_back("early n=" + std::to_string(i));
  EXPECT_EQ(receiver.texts(), expected);  // the 11th parked packet was dropped
  // The dropped packet gets no ACK, so the client still sees it as undelivered.
  EXPECT_EQ(c->ackFor(12), nullptr);
  EXPECT_EQ(log.count("packet dropped because max packet cache size reached"), 1u);
}

// Each case starts a valid handshake and then sends one command that is not allowed at that point.
// Four of them cost the client its connection; COMMAND_LOW is the exception, being dropped while
// the connection stays.
TEST_F(PacketHandlerTest, RefusedOrFailingHandshakeCommandsRemoveTheConnection) {
  struct Case {
    const char* what;
    std::function<void(ProtocolClient&)> send;
  };
  const std::vector<Case> cases = {
      {"second clientinitiv", [](ProtocolClient& c) { c.sendCommand(c.clientInitIv()); }},
      {"dummy command", [](ProtocolClient& c) { c.sendCommand("dummy_connectionlost"); }},
      {"clientek with a short ek",
       [](ProtocolClient& c) {
         // The ek decodes to 31 bytes, one short of the 32 that an Ed25519 public key has.
         c.sendCommand("clientek ek=" + cryptBase64Encode("0123456789012345678901234567890", 31) + " proof=AAAA");
       }},
      {"clientek without proof", [](ProtocolClient& c) { c.sendCommand("clientek ek=AAAA"); }},
      {"COMMAND_LOW before login", [](ProtocolClient& c) { c.sendCommand("clientinit", COMMAND_LOW); }},
  };
  // Each case gets its own address, so no limit kept per address can carry over from one case to
  // the next.
  int address = 20;
  for (const Case& k : cases) {
    auto c = client("127.0.0." + std::to_string(address++));
    ASSERT_TRUE(c->startHandshake()) << k.what;
    ASSERT_EQ(handler->endpointConnectionCount(), 1u) << k.what;
    k.send(*c);
    c->pump(200);
    if (std::string(k.what) == "COMMAND_LOW before login") {
      EXPECT_EQ(c->ackFor(0, ACK_LOW), nullptr);  // dropped unacknowledged
      EXPECT_EQ(handler->endpointConnectionCount(), 1u);
      // The connection survived this case, so the test removes it itself to let the common check
      // below hold for every row.
      handler->removeConnectionByEndpoint(c->local());
    }
    EXPECT_EQ(handler->endpointConnectionCount(), 0u) << k.what;
  }
  EXPECT_TRUE(receiver.commands().empty());
}

// Both sizes end with no connection, because admission refuses even the accepted one. Only the
// number of callbacks tells them apart: one for 4096 bytes, none for 4097.
TEST_F(PacketHandlerTest, LoginCommandSizeLimitIs4096BytesWithHeader) {
  admitAs = 0;
  refuseWith = ERROR_ok_4;  // admission has answered itself; the handler stays silent
  struct Case {
    size_t packetSize;
    bool handedOn;
  };
  int address = 40;
  for (const Case k : {Case{4096, true}, Case{4097, false}}) {
    {
      // The callback fills clientInits too, hence the lock. Without the clearing, the entry from
      // the first case would be counted in the second.
      std::lock_guard lock(clientInitsMutex);
      clientInits.clear();
    }
    auto c = client("127.0.0." + std::to_string(address++));
    ASSERT_TRUE(c->handshake());
    const std::string head = "clientinit pad=";
    // The padding makes up the rest of the packet: for 4096 bytes it is 4096 less the client
    // header and the 15 characters of "clientinit pad=".
    c->sendCommand(head + std::string(k.packetSize - kClientHeaderSize - head.size(), 'x'));
    c->pump(300);
    EXPECT_EQ(clientInitCount(), k.handedOn ? 1u : 0u) << k.packetSize;
    EXPECT_EQ(handler->endpointConnectionCount(), 0u) << k.packetSize;
  }
}

TEST_F(PacketHandlerTest, FailedClientInitIsAnsweredOnceWithAnErrorCommand) {
  admitAs = 0;
  refuseWith = ERROR_server_maxclient_reached;
  auto c = client("127.0.0.50");
  ASSERT_TRUE(c->handshake());
  c->sendCommand("clientinit client_nickname=dave");
  auto error = c->waitForCommand("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "error id=1027 msg=server\\smaxclient\\sreached");
  c->pump(100);  // the handler removes the connection right after sending
  EXPECT_EQ(handler->endpointConnectionCount(), 0u);
  c->clearReceived();
  // This is well past the 500 ms after which an unacknowledged command would be resent; with the
  // connection gone, nothing is left to resend it.
  advance(2000);
  c->pump(200);
  EXPECT_EQ(c->countReceived(COMMAND), 0u);  // not resent
}

// The cap counts handshakes per address, not per port. The clients stay in the vector so that the
// first two handshakes are still open when the third one tries.
TEST_F(PacketHandlerTest, PendingCapRefusesAThirdHandshakeFromOneAddress) {
  setPendingCap(2);
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client("127.0.0.60"));
  EXPECT_TRUE(clients[0]->startHandshake());
  EXPECT_TRUE(clients[1]->startHandshake());
  EXPECT_FALSE(clients[2]->startHandshake());
  EXPECT_EQ(handler->endpointConnectionCount(), 2u);
  // Another address is not affected.
  EXPECT_TRUE(client("127.0.0.61")->startHandshake());
}

TEST_F(PacketHandlerTest, SilentHandshakeFailsAfterTenSeconds) {
  auto c = client("127.0.0.70");
  ASSERT_TRUE(c->startHandshake());
  c->pump(100);
  // 9900 ms is just inside the limit and the connection must still be there; the next 200 ms bring
  // the total to 10100 ms and end it.
  advance(9900);
  EXPECT_EQ(handler->endpointConnectionCount(), 1u);
  advance(200);
  ASSERT_TRUE(receiver.waitForCount(1));
  const auto commands = receiver.commands();
  EXPECT_EQ(commands[0].text, "dummy_connectfailed status=1797");
  // The flag marks the command as made by the server itself. Only this bit is compared, so other
  // flags may be set as well.
  EXPECT_EQ(commands[0].flags & CommandInvoker::kFlagServerMade, CommandInvoker::kFlagServerMade);
  EXPECT_EQ(handler->endpointConnectionCount(), 0u);
}

// The puzzle is fetched while the level is low and answered after it has risen. A correct solution
// is then no longer enough: the client gets a harder puzzle and no connection.
TEST_F(PacketHandlerTest, HigherProtectionLevelAnswersAnEasyPuzzleWithAFreshOne) {
  for (int i = 0; i < 40; ++i) limiter().onTimer(0);
  auto c = client("127.0.0.80");
  std::vector<uint8_t> puzzle = c->fetchPuzzle();
  ASSERT_EQ(protocol_test::readBE32(puzzle.data() + 128), 10000u);
  for (int i = 0; i < 20; ++i) {
    // The load comes from twenty ports of an unrelated address, so the level rises without the
    // client's own address having done anything.
    limiter().registerNewConnection(
        PeerEndpoint(boost::asio::ip::make_address("127.0.1.1"), static_cast<uint16_t>(2000 + i)));
  }
  for (int i = 0; i < 20; ++i) limiter().onTimer(0);
  ASSERT_EQ(limiter().getProtectionLevel(), 1);
  c->sendRaw(ProtocolClient::init1Step4(1, protocol_test::solvePuzzle(puzzle.data()), c->clientInitIv()));
  auto fresh = c->receiveInit(5);
  ASSERT_EQ(fresh.size(), 244u);
  // 0x186a0 is 100000, ten times the 10000 of the first puzzle.
  EXPECT_EQ(toHex(std::vector<uint8_t>(fresh.begin() + 140, fresh.begin() + 144)), "000186a0");
  EXPECT_EQ(handler->endpointConnectionCount(), 0u);
}

TEST_F(PacketHandlerTest, ConfiguredHandshakeKeyIsUsedAndABadOneRefusesHandshakes) {
  Variables& startParameters = MultiPurposeSingleton::instance().startParameters();
  // The start parameters belong to a singleton that outlives this test. The destructor clears the
  // key on every way out, including a failed ASSERT, which returns early.
  struct Reset {
    Variables& parameters;
    ~Reset() { parameters.setTextVariable(start_param::handshake_private_key, ""); }
  } reset{startParameters};
  ed25519::Private_Key_t scalar;
  // The key is made of fixed bytes, 3, 8, 13 and so on up to 158, so each run uses the same one.
  for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(i * 5 + 3);
  ed25519::Public_Key_t point;
  ed25519PublicKeyOf(point, scalar);

  startParameters.setTextVariable(start_param::handshake_private_key, cryptBase64Encode(scalar.data(), scalar.size()));
  // The parameter has to be set before start(), so that the handler started here finds the key.
  start(1);
  admitAs = 30;
  auto c = client("127.0.0.90");
  ASSERT_TRUE(c->handshake());
  ParameterParser expand;
  expand.parseString(*c->initIvExpand());
  // The test derives the public key from the scalar on its own, so a match proves that the handler
  // used the configured key and not another one.
  EXPECT_EQ(expand.getStringOnce("l"), cryptBase64Encode(point.data(), point.size()));
  EXPECT_TRUE(c->serverProofValid());
  const uint16_t initId = c->sendCommand("clientinit client_nickname=erin");
  c->pump(300);
  ASSERT_NE(c->ackFor(initId), nullptr);
  EXPECT_EQ(c->ackFor(initId)->openedWith, OpenedWith::SESSION_KEY);  // both sides agreed on the keys

  // The two values fail in different ways: the first is not base64 at all, the second is valid but
  // decodes to only 3 bytes.
  for (const char* bad : {"not base64!", "AAAA"}) {
    SCOPED_TRACE(bad);
    startParameters.setTextVariable(start_param::handshake_private_key, bad);
    start(1, false);
    auto d = client("127.0.0.91");
    EXPECT_FALSE(d->startHandshake());
    EXPECT_EQ(handler->endpointConnectionCount(), 0u);
  }
  EXPECT_EQ(log.count("voice clients cannot connect"), 2u);
  // The private key must not turn up in the log, in whatever lines were written during the test.
  EXPECT_EQ(log.count(cryptBase64Encode(scalar.data(), scalar.size())), 0u);
}
}  // namespace
