#include "server/net/packet_limiter.h"

#include <gtest/gtest.h>
#include <tommath.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "log/log.h"

namespace {
using Reply = std::array<uint8_t, PacketLimiter::kPuzzleReplySize>;
using Answer = std::array<uint8_t, PacketLimiter::kPuzzleAnswerSize>;

PeerEndpoint at(const char* address, uint16_t port = 4000) {
  return PeerEndpoint(boost::asio::ip::make_address(address), port);
}

uint32_t levelIn(const uint8_t* reply) {
  return (uint32_t{reply[128]} << 24) | (uint32_t{reply[129]} << 16) | (uint32_t{reply[130]} << 8) | reply[131];
}

// What a client does: y = x^(2^L) mod n, from the reply alone.
Answer solve(const Reply& reply) {
  mp_int x, n;
  EXPECT_EQ(mp_init_multi(&x, &n, nullptr), MP_OKAY);
  EXPECT_EQ(mp_from_ubin(&x, reply.data(), 64), MP_OKAY);
  EXPECT_EQ(mp_from_ubin(&n, reply.data() + 64, 64), MP_OKAY);
  const uint32_t L = levelIn(reply.data());
  for (uint32_t i = 0; i < L; ++i) EXPECT_EQ(mp_sqrmod(&x, &n, &x), MP_OKAY);
  Answer answer{};
  std::memcpy(answer.data(), reply.data(), reply.size());
  const size_t size = mp_ubin_size(&x);
  size_t written = 0;
  EXPECT_EQ(mp_to_ubin(&x, answer.data() + 232 + (64 - size), size, &written), MP_OKAY);
  mp_clear_multi(&x, &n, nullptr);
  return answer;
}

class LineCounter : public LogBase {
 public:
  LineCounter() { joinLog(); }
  ~LineCounter() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel, const std::string&, uint64_t, const std::string&,
             const std::string&) override {
    std::lock_guard lock(m_Mutex);
    m_Lines.push_back(text);
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(m_Mutex);
    size_t n = 0;
    for (const auto& line : m_Lines) n += line == text;
    return n;
  }
  size_t countStartingWith(const std::string& prefix) {
    std::lock_guard lock(m_Mutex);
    size_t n = 0;
    for (const auto& line : m_Lines) n += line.rfind(prefix, 0) == 0 && line.size() > prefix.size();
    return n;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::string> m_Lines;
};

// The tables take a while to compute: one limiter serves every test, and
// each test starts from level 0 with fresh periods and uses its own
// addresses.
class PacketLimiterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    s_Log = new LineCounter;
    s_Slot = new RandomNumberSlot;
    s_Limiter = new PacketLimiter(*s_Slot, false);
  }
  static void TearDownTestSuite() {
    delete s_Limiter;
    delete s_Slot;
    delete s_Log;
  }
  void SetUp() override {
    // Quiet periods until the level is 0, then a fresh period.
    while (s_Limiter->getProtectionLevel() != 0) tick(20);
    tick(40);
  }
  static void tick(int count) {
    for (int i = 0; i < count; ++i) s_Limiter->onTimer(0);
  }
  static Reply puzzleFor(const PeerEndpoint& peer) {
    Reply reply{};
    EXPECT_TRUE(s_Limiter->makePuzzle(reply.data(), peer));
    return reply;
  }
  static void connections(int count, const char* address) {
    for (int i = 0; i < count; ++i) s_Limiter->registerNewConnection(at(address, static_cast<uint16_t>(10000 + i)));
  }

  static inline LineCounter* s_Log = nullptr;
  static inline RandomNumberSlot* s_Slot = nullptr;
  static inline PacketLimiter* s_Limiter = nullptr;
};

TEST_F(PacketLimiterTest, SolvedPuzzleIsAcceptedOncePerEndpoint) {
  const PeerEndpoint peer = at("127.0.1.1");
  const Reply reply = puzzleFor(peer);
  EXPECT_EQ(levelIn(reply.data()), 10000u);
  const Answer answer = solve(reply);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(answer.data(), peer), PacketLimiter::ANSWER_ACCEPTED);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(answer.data(), peer), PacketLimiter::ANSWER_ACCEPTED);  // no state yet
  s_Limiter->registerNewConnection(peer);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(answer.data(), peer), PacketLimiter::ANSWER_REJECTED);
  tick(20);  // still remembered through the next period
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(answer.data(), peer), PacketLimiter::ANSWER_REJECTED);
  tick(20);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(answer.data(), peer), PacketLimiter::ANSWER_ACCEPTED);

  // Another port of the same address is not affected.
  const PeerEndpoint otherPort = at("127.0.1.1", 4001);
  s_Limiter->registerNewConnection(peer);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(solve(puzzleFor(otherPort)).data(), otherPort),
            PacketLimiter::ANSWER_ACCEPTED);
}

TEST_F(PacketLimiterTest, AlteredAnswersAreRejected) {
  const PeerEndpoint peer = at("127.0.1.2");
  const Answer good = solve(puzzleFor(peer));
  struct Case {
    const char* what;
    size_t offset;
  };
  for (const Case c : {Case{"x", 0}, Case{"sealed X", 140}, Case{"IV", 200}, Case{"cookie", 220}, Case{"y", 260}}) {
    Answer bad = good;
    bad[c.offset] ^= 0x01;
    EXPECT_EQ(s_Limiter->checkPuzzleAnswer(bad.data(), peer), PacketLimiter::ANSWER_REJECTED) << c.what;
  }
  // The cookie binds the endpoint, port included.
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(good.data(), at("127.0.1.2", 4001)), PacketLimiter::ANSWER_REJECTED);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(good.data(), peer), PacketLimiter::ANSWER_ACCEPTED);
  // Eight key rotations (one a second) later the cookie's slot holds new keys.
  tick(7 * 10);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(good.data(), peer), PacketLimiter::ANSWER_ACCEPTED);
  tick(10);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(good.data(), peer), PacketLimiter::ANSWER_REJECTED);
}

TEST_F(PacketLimiterTest, FourPuzzleRequestsPerAddressAndTick) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s_Limiter->allowPuzzleRequest(at("127.0.1.3", static_cast<uint16_t>(i))));
  EXPECT_FALSE(s_Limiter->allowPuzzleRequest(at("127.0.1.3", 9)));  // any port
  EXPECT_TRUE(s_Limiter->allowPuzzleRequest(at("127.0.1.4")));
  EXPECT_TRUE(s_Limiter->allowPuzzleRequest(at("::1")));
  tick(1);
  EXPECT_TRUE(s_Limiter->allowPuzzleRequest(at("127.0.1.3", 9)));
}

TEST_F(PacketLimiterTest, LevelRisesWithNewConnectionsAndFallsAfterQuietPeriods) {
  const size_t raisedToOne = s_Log->count("Increased protection level to: 1");
  connections(19, "127.0.1.5");
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 0);
  connections(1, "127.0.1.6");
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 1);
  EXPECT_EQ(s_Log->count("Increased protection level to: 1"), raisedToOne + 1);
  connections(79, "127.0.1.7");
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 1);
  EXPECT_EQ(s_Log->count("Increased protection level to: 1"), raisedToOne + 1);
  connections(1, "127.0.1.8");
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 2);

  const size_t loweredToOne = s_Log->count("Decreased protection level to: 1");
  tick(20 * 31);  // the period of the flood, then 30 quiet ones
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 2);
  connections(100, "127.0.1.9");  // one busy period restarts the wait
  tick(20 * 32);
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 2);
  tick(20);
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 1);
  EXPECT_EQ(s_Log->count("Decreased protection level to: 1"), loweredToOne + 1);
  tick(20 * 31);
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 1);
  tick(20);
  EXPECT_EQ(s_Limiter->getProtectionLevel(), 0);
}

TEST_F(PacketLimiterTest, AnswersBelowTheLevelGetAFreshPuzzle) {
  const PeerEndpoint peer = at("127.0.1.10");
  const Answer easy = solve(puzzleFor(peer));
  Answer oddLevel = easy;
  oddLevel[128] = 0;
  oddLevel[129] = 0;
  oddLevel[130] = 0x30;
  oddLevel[131] = 0x39;  // 12345: not a level of the tables, outside the sealed part
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(oddLevel.data(), peer), PacketLimiter::ANSWER_REJECTED);

  connections(20, "127.0.1.11");
  ASSERT_EQ(s_Limiter->getProtectionLevel(), 1);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(easy.data(), peer), PacketLimiter::ANSWER_LEVEL_TOO_LOW);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(oddLevel.data(), peer), PacketLimiter::ANSWER_LEVEL_TOO_LOW);
  const Reply harder = puzzleFor(peer);
  EXPECT_EQ(levelIn(harder.data()), 100000u);
  EXPECT_EQ(s_Limiter->checkPuzzleAnswer(solve(harder).data(), peer), PacketLimiter::ANSWER_ACCEPTED);
}

// The tables are computed behind the start: a client that asks right after
// the limiter was made gets a puzzle (from a small first table) whose answer
// checks out, also once the full tables have taken over; the precompute
// time is logged once they all have.
TEST_F(PacketLimiterTest, APuzzleAskedForBeforeTheTablesAreReadyIsValid) {
  s_Limiter->waitUntilReady();
  const size_t logged = s_Log->countStartingWith("Puzzle precompute time: ");
  PacketLimiter early(*s_Slot, false);
  const PeerEndpoint peer = at("127.0.1.20");
  Reply first{};
  ASSERT_TRUE(early.makePuzzle(first.data(), peer));
  EXPECT_EQ(levelIn(first.data()), 10000u);
  const Answer firstAnswer = solve(first);
  EXPECT_EQ(early.checkPuzzleAnswer(firstAnswer.data(), peer), PacketLimiter::ANSWER_ACCEPTED);
  early.waitUntilReady();
  EXPECT_TRUE(early.puzzlesReady());
  EXPECT_EQ(s_Log->countStartingWith("Puzzle precompute time: "), logged + 1)
      << "written before the full tables count as ready";
  EXPECT_EQ(early.checkPuzzleAnswer(firstAnswer.data(), peer), PacketLimiter::ANSWER_ACCEPTED);
  Reply later{};
  ASSERT_TRUE(early.makePuzzle(later.data(), peer));
  EXPECT_EQ(early.checkPuzzleAnswer(solve(later).data(), peer), PacketLimiter::ANSWER_ACCEPTED);
}

// A limiter dropped while it still computes stops its threads at once,
// without finishing the tables or logging a time.
TEST_F(PacketLimiterTest, ALimiterDroppedWhileComputingStops) {
  s_Limiter->waitUntilReady();
  const size_t logged = s_Log->countStartingWith("Puzzle precompute time: ");
  { PacketLimiter dropped(*s_Slot, false); }
  EXPECT_EQ(s_Log->countStartingWith("Puzzle precompute time: "), logged);
}
}  // namespace
