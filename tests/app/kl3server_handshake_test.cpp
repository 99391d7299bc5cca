// End-to-end: the voice handshake against the real kl3server on a free
// loopback UDP port, as a client sees it: the INIT1 cookie and puzzle steps,
// clientinitiv answered by initivexpand2, clientek and the keys of the
// acknowledgements, and the protection level rising under a burst of new
// connections. Each case sends from a 127.0.0.x source of its own, so the
// per-address counters of the server do not mix.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/hex.h"
#include "support/protocol_client.h"
#include "voice_server_fixture.h"

namespace fs = std::filesystem;

namespace {
using protocol_test::OpenedWith;
using protocol_test::parameterNames;
using protocol_test::ProtocolClient;

constexpr uint32_t kBuildEpoch = 1356998400;
const char* const kOutdatedAnswer = "4b4c33494e4954310065c8010000020a";

std::string hexOf(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  return toHex(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(to)));
}

size_t countLines(const fs::path& directory, const std::string& text) { return serverLogLines(directory, text).size(); }

// A server for this test, started with no settings of the test's own; a
// start returns once the default virtual server listens on its voice port.
class Kl3ServerHandshake : public VoiceServerTest {
 protected:
  Kl3ServerHandshake() {
    setup.adminPassword = "";
    setup.versionKey = false;
  }
};

TEST_F(Kl3ServerHandshake, CookieStepAnswersCurrentBuildsAndRefusesOutdatedOnes) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto c = client("127.0.0.2");
  struct Case {
    uint32_t build;
    bool outdated;
  };
  for (const Case k :
       {Case{1, false}, Case{2, true}, Case{1559144368 - kBuildEpoch, true}, Case{1559144369 - kBuildEpoch, false}}) {
    SCOPED_TRACE(k.build);
    c->sendRaw(ProtocolClient::init1Step0(k.build, 0x11223344));
    const auto answer = c->receiveRaw(5000);
    ASSERT_TRUE(answer);
    if (k.outdated) {
      EXPECT_EQ(toHex(*answer), kOutdatedAnswer);
      continue;
    }
    ASSERT_EQ(answer->size(), 32u);
    EXPECT_EQ(hexOf(*answer, 0, 12),
              "4b4c33494e4954310065"
              "8801");
    EXPECT_EQ(hexOf(*answer, 28, 32), "44332211");
  }
}

TEST_F(Kl3ServerHandshake, PuzzleStepNeedsTheCookieFromTheSameEndpointAndIsRationed) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto c = client("127.0.0.3");
  c->sendRaw(ProtocolClient::init1Step0(1, 7));
  const auto cookie = c->receiveRaw(5000);
  ASSERT_TRUE(cookie);
  ASSERT_EQ(cookie->size(), 32u);
  const std::vector<uint8_t> step2 = ProtocolClient::init1Step2(1, cookie->data() + 12);

  c->sendRaw(step2);
  const auto puzzle = c->receiveRaw(5000);
  ASSERT_TRUE(puzzle);
  ASSERT_EQ(puzzle->size(), 244u);
  EXPECT_EQ((*puzzle)[11], 3);
  EXPECT_EQ(hexOf(*puzzle, 140, 144), "00002710");

  std::vector<uint8_t> flipped = step2;
  flipped[30] ^= 1;
  c->sendRaw(flipped);
  EXPECT_FALSE(c->receiveRaw(500));
  c->changePort();
  c->sendRaw(step2);
  EXPECT_FALSE(c->receiveRaw(500));

  // At most four puzzles per address and 100 ms: of five requests sent back
  // to back the fifth goes unanswered. A burst may straddle the server's
  // tick now and then, so a few bursts are tried.
  auto d = client("127.0.0.4");
  d->sendRaw(ProtocolClient::init1Step0(1, 7));
  const auto cookieD = d->receiveRaw(5000);
  ASSERT_TRUE(cookieD);
  const std::vector<uint8_t> request = ProtocolClient::init1Step2(1, cookieD->data() + 12);
  std::vector<int> answeredPerBurst;
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 5; ++i) d->sendRaw(request);
    int answered = 0;
    while (auto reply = d->receiveRaw(500)) answered += reply->size() == 244u ? 1 : 0;
    answeredPerBurst.push_back(answered);
    if (answered == 4) break;
  }
  EXPECT_EQ(answeredPerBurst.back(), 4) << ::testing::PrintToString(answeredPerBurst);
}

TEST_F(Kl3ServerHandshake, PuzzleAnswerOpensTheConnectionWithInitIvExpandResentUntilAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto c = client("127.0.0.5");
  const std::vector<uint8_t> puzzle = c->fetchPuzzle();
  ASSERT_EQ(puzzle.size(), 232u);
  const std::vector<uint8_t> answer = protocol_test::solvePuzzle(puzzle.data());
  ASSERT_EQ(answer.size(), 296u);
  std::vector<uint8_t> wrong = answer;
  wrong[295] ^= 1;

  c->sendRaw(ProtocolClient::init1Step4(1, wrong, c->clientInitIv()));
  EXPECT_FALSE(c->receiveRaw(500)) << "wrong y";
  c->sendRaw(ProtocolClient::init1Step4(1, answer, c->clientInitIv("2")));
  EXPECT_FALSE(c->receiveRaw(500)) << "ot=2";

  c->withholdAcks = true;
  c->sendRaw(ProtocolClient::init1Step4(1, answer, c->clientInitIv()));
  const auto expand = c->waitForCommand("initivexpand2", 5000);
  ASSERT_TRUE(expand);
  EXPECT_EQ(parameterNames(*expand), (std::vector<std::string>{"l", "beta", "omega", "ot", "proof", "tvd", "time"}));
  ASSERT_EQ(c->countReceived(COMMAND), 1u);
  const protocol_test::ServerPacket first = c->received().back();
  EXPECT_EQ(first.packetId, 0);
  EXPECT_EQ(first.openedWith, OpenedWith::FIXED_KEY);

  // Unacknowledged, the same datagram comes again.
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    c->pump(100);
    return c->countReceived(COMMAND) >= 2;
  }));
  for (const auto& packet : c->received()) {
    if (packet.type == COMMAND) {
      EXPECT_EQ(packet.bytes, first.bytes);
    }
  }
  // Acknowledged, it stops. A resend already on its way when the ACK
  // arrives is let through first, with room for a slow machine.
  c->sendAck(ACK, 0);
  c->pump(1000);
  c->clearReceived();
  c->pump(3000);
  EXPECT_EQ(c->countReceived(COMMAND), 0u);
}

TEST_F(Kl3ServerHandshake, ClientEkIsAcknowledgedUnderTheFixedKeyAndClientInitUnderTheSessionKeys) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto c = client("127.0.0.6");
  ASSERT_TRUE(c->handshake());
  EXPECT_TRUE(c->serverProofValid());
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    c->pump(50);
    return c->ackFor(1) != nullptr;
  }));
  EXPECT_EQ(c->ackFor(1)->openedWith, OpenedWith::FIXED_KEY);

  // Whatever admission makes of it, the command is acknowledged first.
  const uint16_t initId = c->sendCommand("clientinit client_nickname=handshake");
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    c->pump(50);
    return c->ackFor(initId) != nullptr;
  }));
  EXPECT_EQ(c->ackFor(initId)->openedWith, OpenedWith::SESSION_KEY);
}

// The puzzle tables are computed behind the open ports: the first clients,
// which may ask before they are ready, wait for them and get puzzles whose
// answers the server accepts.
TEST_F(Kl3ServerHandshake, EarlyClientsGetValidPuzzlesAndABurstRaisesTheProtectionLevel) {
  ASSERT_NO_FATAL_FAILURE(startServer());

  // Forty solved puzzles from forty addresses, answered back to back: at
  // least twenty of them land in one 2-s period, wherever its edge falls.
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  std::vector<std::vector<uint8_t>> answers;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(client("127.0.1." + std::to_string(i + 1)));
    const std::vector<uint8_t> puzzle = clients.back()->fetchPuzzle();
    ASSERT_EQ(puzzle.size(), 232u) << i;
    ASSERT_EQ(protocol_test::readBE32(puzzle.data() + 128), 10000u);
    answers.push_back(protocol_test::solvePuzzle(puzzle.data()));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i]->sendRaw(ProtocolClient::init1Step4(1, answers[i], clients[i]->clientInitIv()));
  }
  ASSERT_TRUE(ServerProcess::waitFor([&] { return countLines(dir.path(), "Increased protection level to: 1") > 0; }));
  EXPECT_EQ(countLines(dir.path(), "Increased protection level to: "), 1u);

  auto late = client("127.0.0.7");
  const std::vector<uint8_t> puzzle = late->fetchPuzzle();
  ASSERT_EQ(puzzle.size(), 232u);
  EXPECT_EQ(hexOf(puzzle, 128, 132), "000186a0");
}

}  // namespace
