/*
 * Hands out puzzles to peers that want to connect and checks their answers without storing
 * anything per puzzle. A request passes the per-address count, then gets numbers from the current
 * level's table, with the secret one encrypted and bound to the peer by a cookie. The answer
 * brings all of it back, so it can be opened, checked against the recent endpoints and the level,
 * and verified with the table. Each connection that follows is registered, which can raise the
 * level at once; the timer step lowers it slowly, rotates the cookie keys and clears the request
 * counts.
 */
#include "server/net/packet_limiter.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/crypt/murmur_hash3.h"
#include "common/crypt/randomnumber.h"
#include "common/packet/packet_types.h"
#include "common/time/timer_thread.h"
#include "log/log.h"
#include "thread/mutex.h"
#include "thread/signal_stack.h"

namespace {
#ifdef KL3_CHEAP_PUZZLES
// The receive path's fuzz target solves every puzzle it is sent: a few
// squarings and a short table keep its time in the packet parsers instead of
// in the answers and the precompute of its instrumented start.
constexpr uint32_t kPuzzleLevels[3] = {4, 8, 16};
constexpr int kPairs = 64;
#else
constexpr uint32_t kPuzzleLevels[3] = {10000, 100000, 1000000};
constexpr int kPairs = 2500;
#endif
// The small tables that serve the first clients while the full ones are
// computed: each puzzle still combines four pairs, of 32.
constexpr int kStartPairs = 32;
// Passed to the precompute for the small and the full tables alike, so a puzzle is put together
// the same way from either.
constexpr int kPairsPerPuzzle = 4;
// Has to agree with PacketLimiter::kPuzzleNumberSize: makePuzzle asserts that a table's numbers
// fill the 64-byte fields of the reply.
constexpr int kNumberBytes = 64;
constexpr uint32_t kHashSeed = 42;

// New connections per 2-s period from which the level is 1 and 2.
constexpr int32_t kLevelOneConnections = 20;
constexpr int32_t kLevelTwoConnections = 100;
// In periods of 2 s, so the level drops one step after about 64 s below its threshold.
constexpr int32_t kQuietPeriodsToLower = 32;
constexpr int32_t kTicksPerPeriod = 20;
// Ten steps of 100 ms: the cookie key rotates once a second.
constexpr int32_t kTicksPerRotation = 10;

// 19 connections give level 0, 20 to 99 give level 1, and 100 or more give level 2.
int32_t targetLevel(int32_t connections) {
  if (connections < kLevelOneConnections) return 0;
  return connections < kLevelTwoConnections ? 1 : 2;
}

uint32_t readBE32(const uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value before the shift; as a plain int, a first
  // byte of 128 or more would be shifted into the sign bit. The bytes 00 00 27 10 give 10000.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A yarrow generator seeded with 32 bytes of system randomness.
void makeGenerator(prng_state& prng, int prngIdx) {
  const int err = rng_make_prng(256, prngIdx, &prng, nullptr);
  KL3_ASSERT(err == CRYPT_OK, "", "");
}

// `pairs` pairs for level L; false when `stop` ended the work before the
// table was complete.
bool precomputePuzzleLevel(int prngIdx, const Rsa_Puzzle_Key_Struct* key, uint32_t L, int pairs, Rsa_Puzzle_Info* info,
                           prng_state* prng, const std::atomic<bool>& stop) {
  prng_state own;
  // A null generator means the caller runs on a thread of its own, so one is made here and
  // finished here. A generator passed in stays open for its owner.
  if (prng == nullptr) {
    makeGenerator(own, prngIdx);
    prng = &own;
  }
  const int err = rsaPuzzlePrecompute(prng, prngIdx, kNumberBytes, key, pairs, kPairsPerPuzzle, L, info, &stop);
  if (prng == &own) prng_descriptor[prngIdx].done(&own);
  // Looked at before the error code, because a run that was told to stop may not end with CRYPT_OK
  // and must not trip the assertion.
  if (stop.load(std::memory_order_relaxed)) return false;
  KL3_ASSERT(err == CRYPT_OK, "", "");
  return true;
}
}  // namespace

// Leaves the port out, as SameAddress does. Keys that compare equal must hash equal, or the
// request count of one address would be split among its ports.
size_t PacketLimiter::AddressHash::operator()(const PeerEndpoint& peer) const {
  const auto address = peer.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return murmurHash3_x86_32(bytes.data(), static_cast<int32_t>(bytes.size()), kHashSeed);
  }
  const auto bytes = address.to_v6().to_bytes();
  return murmurHash3_x86_32(bytes.data(), static_cast<int32_t>(bytes.size()), kHashSeed);
}

bool PacketLimiter::SameAddress::operator()(const PeerEndpoint& a, const PeerEndpoint& b) const {
  return a.address() == b.address();  // family, bytes and IPv6 scope id; not the port
}

size_t PacketLimiter::EndpointHash::operator()(const PeerEndpoint& peer) const {
  // Zeroed because an IPv4 address fills only bytes 4 to 7; the other twelve must be the same each
  // time for equal endpoints to hash alike. Port 9987 is stored as 27 03 (hex).
  uint8_t bytes[20] = {};
  const uint16_t port = peer.port();
  bytes[0] = static_cast<uint8_t>(port >> 8);  // network order, as stored
  bytes[1] = static_cast<uint8_t>(port);
  const uint16_t family = peer.address().is_v4() ? AF_INET : AF_INET6;
  std::memcpy(bytes + 2, &family, 2);
  if (peer.address().is_v4()) {
    const auto address = peer.address().to_v4().to_bytes();
    std::memcpy(bytes + 4, address.data(), address.size());
  } else {
    const auto address = peer.address().to_v6().to_bytes();
    std::memcpy(bytes + 4, address.data(), address.size());
  }
  return murmurHash3_x86_32(bytes, sizeof bytes, kHashSeed);
}

// The argument indexes the array directly and must be 0 to 2. m_Level stays in that range: it
// starts at 0, is raised to a targetLevel result and is lowered only while above such a result.
uint32_t PacketLimiter::puzzleLevelOf(int32_t protectionLevel) { return kPuzzleLevels[protectionLevel]; }

PacketLimiter::PacketLimiter(RandomNumberSlot& randomSlot, bool registerTimer)
    : PeriodicTimedTimer(kTickMs, "PacketLimiter"),
      m_RandomSlot(randomSlot),
      m_KeyRing(randomSlot),
      m_TimerRegistered(registerTimer) {
  m_KeyRing.initKeys();
  m_Requests.max_load_factor(1.0f);
  m_Requests.rehash(8);
  for (auto& set : m_RecentEndpoints) {
    set.max_load_factor(1.0f);
    set.rehash(8);
  }
  // The tables take about a second of each of three cores: they are made
  // behind the start instead of in front of the first open port.
  m_Precompute = startThread([this] { precomputePuzzles(); });
  // Comes last because onTimer may then run at any moment on the timer thread, and it uses the key
  // ring and tables set up above.
  if (m_TimerRegistered) TimerThread::addTimer(this);
}

PacketLimiter::~PacketLimiter() {
  setDisabled(true);
  // The timer goes first so that no further step works on members that are about to be destroyed.
  if (m_TimerRegistered) TimerThread::removeTimer(this);
  {
    LockGuard lock(m_ReadyLock);
    // Set under the lock although the flag is atomic: a waiter that has just tested it and is
    // about to sleep would otherwise miss the notification below and never wake.
    m_StopComputing.store(true, std::memory_order_relaxed);
  }
  m_ReadyChanged.notify_all();
  if (m_Precompute.joinable()) m_Precompute.join();
}

void PacketLimiter::precomputePuzzles() {
  const int prngIdx = find_prng("yarrow");
  KL3_ASSERT(prngIdx >= 0, "", "");
  const auto started = std::chrono::steady_clock::now();
  prng_state prng;
  makeGenerator(prng, prngIdx);
  // One key serves all six tables, which is why a puzzle from a small table can still be checked
  // after the full one has replaced it.
  auto key = std::make_unique<Rsa_Puzzle_Key_Struct>();
  const int err = rsaPuzzleMakeKey(&prng, prngIdx, key.get());
  KL3_ASSERT(err == CRYPT_OK, "", "");

  // The small tables first, level 0 (what clients are asked for unless a
  // flood raised the level) before the others.
  bool complete = true;
  // The small tables are made one after another on this thread, sharing one generator; a stop ends
  // the loop and also skips the full tables.
  for (size_t index = 0; index < 3 && complete; ++index) {
    complete = precomputePuzzleLevel(prngIdx, key.get(), kPuzzleLevels[index], kStartPairs, &m_StartTables[index],
                                     &prng, m_StopComputing);
    if (complete) publishTable(index, &m_StartTables[index]);
  }
  if (complete) {
    // The lambda holds the key by reference, so both threads must be joined before the key is
    // released further down.
    auto level = [this, prngIdx, &key](size_t index, prng_state* generator) {
      if (precomputePuzzleLevel(prngIdx, key.get(), kPuzzleLevels[index], kPairs, &m_PuzzleSource[index], generator,
                                m_StopComputing))
        publishTable(index, &m_PuzzleSource[index]);
    };
    // These two threads pass null and so get generators of their own, since a prng_state must not
    // be used by two threads at once. The generator made above serves only the third level,
    // computed on this thread.
    std::thread first = startThread(level, size_t{0}, nullptr);
    std::thread second = startThread(level, size_t{1}, nullptr);
    level(2, &prng);
    first.join();
    second.join();
  }
  key.reset();  // only the tables are kept
  prng_descriptor[prngIdx].done(&prng);
  // After a stop some tables may be unfinished, so nothing is logged and the ready flag stays
  // false.
  if (m_StopComputing.load(std::memory_order_relaxed)) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logMessage("Puzzle precompute time: " + std::to_string(elapsed), LOG_INFO, "", 0);
  {
    LockGuard lock(m_ReadyLock);
    m_FullTablesReady.store(true, std::memory_order_release);
  }
  m_ReadyChanged.notify_all();
}

void PacketLimiter::publishTable(size_t index, const Rsa_Puzzle_Info* table) {
  {
    LockGuard lock(m_ReadyLock);
    // The release store makes the finished table visible to a reader that loads the pointer with
    // acquire. Holding the lock keeps the store from slipping in between a waiter's test and its
    // sleep.
    m_Table[index].store(table, std::memory_order_release);
  }
  m_ReadyChanged.notify_all();
}

const Rsa_Puzzle_Info* PacketLimiter::awaitTable(size_t index) const {
  // The usual path once the first table exists: no lock is taken. The lock and the wait below
  // matter only in the first moments after the start.
  if (const Rsa_Puzzle_Info* table = m_Table[index].load(std::memory_order_acquire)) return table;
  UniqueLock lock(m_ReadyLock);
  m_ReadyChanged.wait(lock, [&] {
    return m_Table[index].load(std::memory_order_acquire) != nullptr || m_StopComputing.load(std::memory_order_relaxed);
  });
  // Loaded again because the wait also ends on a stop, in which case this can still be null;
  // makePuzzle then gives up.
  return m_Table[index].load(std::memory_order_acquire);
}

bool PacketLimiter::puzzlesReady() const { return m_FullTablesReady.load(std::memory_order_acquire); }

// Returns on a stop as well, so a return alone does not prove that the full tables are there;
// puzzlesReady tells.
void PacketLimiter::waitUntilReady() const {
  UniqueLock lock(m_ReadyLock);
  m_ReadyChanged.wait(lock, [&] {
    return m_FullTablesReady.load(std::memory_order_acquire) || m_StopComputing.load(std::memory_order_relaxed);
  });
}

void PacketLimiter::onTimer(uint64_t /*nowMs*/) {
  if (++m_KeyRing.tickCounter() >= kTicksPerRotation) {
    m_KeyRing.tickCounter() = 0;
    m_KeyRing.rotateKey();
  }
  {
    LockGuard lock(m_RequestLock);
    m_Requests.clear();
    // clear drops the entries but not the buckets, so a flood from many addresses would leave a
    // large table to be cleared on every step. This asks for the small size again.
    m_Requests.rehash(8);
  }
  updateProtectionLevel();
}

void PacketLimiter::updateProtectionLevel() {
  if (++m_PeriodTick < kTicksPerPeriod) return;
  m_PeriodTick = 0;
  int32_t lowered = -1;
  {
    LockGuard lock(m_StateLock);
    // Every endpoint goes into both sets, so the current one always holds
    // the endpoints of the previous and of the current period.
    m_RecentEndpoints[m_CurrentSet].clear();
    m_CurrentSet ^= 1;
    const int32_t target = targetLevel(m_NewConnections);
    m_NewConnections = 0;
    const int32_t level = m_Level.load(std::memory_order_relaxed);
    if (target < level) {
      // The count runs from 0 to 31, so the 32nd quiet period in a row lowers the level, by one
      // step only. Going from 2 to 0 takes 64 periods, about 128 s.
      if (m_QuietPeriods >= kQuietPeriodsToLower - 1) {
        m_QuietPeriods = 0;
        lowered = level - 1;
        m_Level.store(lowered, std::memory_order_relaxed);
      } else {
        ++m_QuietPeriods;
      }
    } else {
      // One period that reaches the current level's threshold starts the wait again from zero.
      m_QuietPeriods = 0;
    }
  }
  if (lowered >= 0) logMessage("Decreased protection level to: " + std::to_string(lowered), LOG_INFO, "", 0);
}

void PacketLimiter::registerNewConnection(const PeerEndpoint& peer) {
  int32_t raised = -1;
  {
    LockGuard lock(m_StateLock);
    m_RecentEndpoints[0].insert(peer);
    m_RecentEndpoints[1].insert(peer);
    // The level rises in the middle of a period, with the 20th connection to 1 and with the 100th
    // to 2, without waiting for the timer. Later connections of the same period find the target no
    // longer above the level and log nothing.
    const int32_t target = targetLevel(++m_NewConnections);
    if (target > m_Level.load(std::memory_order_relaxed)) {
      m_Level.store(target, std::memory_order_relaxed);
      m_QuietPeriods = 0;
      raised = target;
    }
  }
  if (raised >= 0) logMessage("Increased protection level to: " + std::to_string(raised), LOG_INFO, "", 0);
}

bool PacketLimiter::allowPuzzleRequest(const PeerEndpoint& peer) {
  LockGuard lock(m_RequestLock);
  // A new address starts at 0, so the values 0 to 3 pass and the fifth request sees 4 and fails.
  // Refused requests are counted too.
  return m_Requests[peer]++ < kRequestsPerTick;
}

bool PacketLimiter::makePuzzle(uint8_t reply[kPuzzleReplySize], const PeerEndpoint& peer) {
  const Rsa_Puzzle_Info* table = awaitTable(static_cast<size_t>(getProtectionLevel()));
  if (table == nullptr) return false;
  const Rsa_Puzzle_Info& info = *table;
  // Both lengths go in as the room available and come back as the bytes written, which the
  // assertion below compares with the fixed field size.
  unsigned long xLength = PuzzleData::PUZZLE_DATA_SIZE_x;
  unsigned long XLength = PuzzleData::PUZZLE_DATA_SIZE_x;
  RandomNumber& random = getThreadRandomNumber(m_RandomSlot);
  // Writes x to the start of the reply and X, still in the clear, to the field that is encrypted
  // in place at the end. A reply must not be sent unless that last step succeeded.
  const int err = puzzleGetCurrentPuzzleData(random, &info, reply, &xLength, reply + kPuzzleOffsetSealedX, &XLength);
  if (err != 0) {
    logMessage("puzzleGetCurrentPuzzleData failed with " + std::to_string(err), LOG_ERROR, "", 0);
    return false;
  }
  KL3_ASSERT(xLength == kPuzzleNumberSize && XLength == kPuzzleNumberSize, "", "");
  // The IV has to be in the reply before the seal, which uses it; the client sends it back so that
  // the answer can be opened.
  random.getBytes(reply + kPuzzleOffsetIv, kPuzzleIvSize);
  KL3_ASSERT(info.nByteLength == kPuzzleNumberSize, "", "");
  std::memcpy(reply + kPuzzleOffsetN, info.nBytes, kPuzzleNumberSize);
  writeBE32(reply + kPuzzleOffsetL, info.L);
  return m_KeyRing.seal(m_KeyRing.currentSlot(), peer.data(), nullptr, reply + kPuzzleOffsetSealedX,
                        reply + kPuzzleOffsetSealedX, kPuzzleNumberSize, reply + kPuzzleOffsetCookie,
                        reply + kPuzzleOffsetIv, kEncryptAndMakeCookie) == 0;
}

int PacketLimiter::checkPuzzleAnswer(const uint8_t answer[kPuzzleAnswerSize], const PeerEndpoint& peer) {
  // X is decrypted into a buffer of its own, as the answer is read-only. The cookie is copied
  // because the same argument of seal is an output when a cookie is made.
  uint8_t X[kPuzzleNumberSize];
  uint8_t cookie[kCookieSize];
  std::memcpy(cookie, answer + kPuzzleOffsetCookie, kCookieSize);
  // The low bits of the cookie's first byte name the key slot it was sealed with.
  const int slot = answer[kPuzzleOffsetCookie] & (kCookieSlots - 1);
  // The peer goes into the check as it did into the seal, so an answer is good only from the
  // endpoint that was given the puzzle.
  if (m_KeyRing.seal(slot, peer.data(), nullptr, answer + kPuzzleOffsetSealedX, X, sizeof X, cookie,
                     answer + kPuzzleOffsetIv, kCheckCookieAndDecrypt) != 0) {
    return ANSWER_REJECTED;
  }
  {
    LockGuard lock(m_StateLock);
    // Stops a repeated answer from opening another connection soon after the first:
    // registerNewConnection has put the endpoint in both sets.
    if (m_RecentEndpoints[m_CurrentSet].count(peer) != 0) return ANSWER_REJECTED;
  }
  const uint32_t L = readBE32(answer + kPuzzleOffsetL);
  // The level may have risen since the puzzle was made. An answer for 10000 squarings at level 1
  // gets this result, and the caller sends a harder puzzle; one for 100000 at level 0 is still
  // accepted.
  if (L < puzzleLevelOf(getProtectionLevel())) return ANSWER_LEVEL_TOO_LOW;
  const Rsa_Puzzle_Info* info = tableFor(L);
  if (info == nullptr) return ANSWER_REJECTED;
  return rsaPuzzleVerifySse(answer, X, answer + kPuzzleOffsetY, info) == 0 ? ANSWER_ACCEPTED : ANSWER_REJECTED;
}

const Rsa_Puzzle_Info* PacketLimiter::tableFor(uint32_t L) const {
  for (size_t i = 0; i < 3; ++i) {
    // Only an exact match counts: 20000 passes the level test at level 0 but has no table, so the
    // answer is rejected.
    if (kPuzzleLevels[i] == L) return m_Table[i].load(std::memory_order_acquire);
  }
  return nullptr;
}
