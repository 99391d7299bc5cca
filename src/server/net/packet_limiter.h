#pragma once
// Flood protection of the UDP handshake of all virtual servers: stateless
// puzzle replies sealed with the cookie key ring, a per-address limit on
// puzzle requests, the endpoints that opened a connection lately, and a
// protection level (0..2) from the rate of new connections that picks how
// hard the puzzles are (10000, 100000 or 1000000 squarings).
//
// Threads: onTimer runs on the timer thread (100 ms); the other operations on
// the UDP receive threads, any number at a time. m_RequestLock guards the
// request table, m_StateLock the endpoint sets, counters and level changes.
// The level is read without the lock when a puzzle is made or checked.
//
// The puzzle tables are computed behind the start, on threads of their own,
// so no port waits for them: first a small table per level (a few pairs,
// ready within milliseconds), then the full ones, which take over as each
// is done. A table is written only by its thread until it is published
// (release) and read-only after that; both stay until the limiter goes, so
// a puzzle made from either is checked against the level's current one
// (they share the key). A request before the first table of its level waits
// for it; an answer naming a level with no table yet cannot come from a
// puzzle of ours and is rejected.

#include <array>
#include <bit>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/packet/endpoint.h"
#include "common/time/periodic_timed_timer.h"
#include "crypto/cookie_key_ring.h"
#include "crypto/rsa_puzzle.h"
#include "thread/mutex.h"

class RandomNumberSlot;

class PacketLimiter : public PeriodicTimedTimer {
 public:
  // Puzzle reply: x 0-63, n 64-127, L 128-131 (big-endian), sealed X
  // 132-195, IV 196-211, cookie 212-231. An answer adds y at 232-295.
  static constexpr size_t kPuzzleNumberSize = 64;  // x, n, X and y
  static constexpr size_t kPuzzleIvSize = 16;
  static constexpr size_t kPuzzleOffsetN = kPuzzleNumberSize;
  static constexpr size_t kPuzzleOffsetL = kPuzzleOffsetN + kPuzzleNumberSize;
  static constexpr size_t kPuzzleOffsetSealedX = kPuzzleOffsetL + 4;
  static constexpr size_t kPuzzleOffsetIv = kPuzzleOffsetSealedX + kPuzzleNumberSize;
  static constexpr size_t kPuzzleOffsetCookie = kPuzzleOffsetIv + kPuzzleIvSize;
  static constexpr size_t kPuzzleOffsetY = 232;
  static constexpr size_t kPuzzleReplySize = 232;
  static constexpr size_t kPuzzleAnswerSize = 296;
  // The fields tile the packet: the sizes peers expect follow from them.
  static_assert(kPuzzleOffsetCookie == 212 && kPuzzleOffsetCookie + kCookieSize == kPuzzleReplySize,
                "the cookie ends the reply");
  static_assert(kPuzzleOffsetY == kPuzzleReplySize && kPuzzleOffsetY + kPuzzleNumberSize == kPuzzleAnswerSize,
                "an answer is the reply and y");
  // Puzzle requests one peer may make per 100 ms step.
  static constexpr uint32_t kRequestsPerTick = 4;
  static_assert(std::has_single_bit(static_cast<unsigned>(kCookieSlots)), "a cookie's slot is its low bits");
  // The step of the protection level, the key rotation and the request counts.
  static constexpr int32_t kTickMs = 100;
  enum AnswerResult : int { ANSWER_ACCEPTED = 0, ANSWER_REJECTED = 1, ANSWER_LEVEL_TOO_LOW = 2 };

  // Starts computing the three puzzle tables (one thread each) and returns
  // at once. `registerTimer` false leaves the 100 ms step to the caller
  // (tests drive onTimer themselves).
  explicit PacketLimiter(RandomNumberSlot& randomSlot, bool registerTimer = true);
  // Stops a computation still running (between two pairs) and waits for its
  // threads.
  ~PacketLimiter() override;

  // True once every full puzzle table is in place (and the precompute time
  // logged); waitUntilReady blocks until then, or until the limiter stops.
  bool puzzlesReady() const;
  void waitUntilReady() const;

  void onTimer(uint64_t nowMs) override;

  // The first 4 requests of an address (any port) per tick pass.
  bool allowPuzzleRequest(const PeerEndpoint& peer);
  // Fills a reply for the current level, waiting for its table when it is
  // still being computed; false when that failed (or the limiter stops).
  bool makePuzzle(uint8_t reply[kPuzzleReplySize], const PeerEndpoint& peer);
  // Checks an answer from `peer` (the answer itself is left as it is).
  int checkPuzzleAnswer(const uint8_t answer[kPuzzleAnswerSize], const PeerEndpoint& peer);
  // Counts a connection that passed the puzzle and is being created.
  void registerNewConnection(const PeerEndpoint& peer);

  // The cookie keys of the handshake's first steps; rotated by onTimer.
  CookieKeyRing& keyRing() { return m_KeyRing; }

  // MurmurHash3 (seed 42) over port, family and address: the hash of every
  // endpoint-keyed table of the handshake.
  struct EndpointHash {
    size_t operator()(const PeerEndpoint& peer) const;
  };

  int32_t getProtectionLevel() const { return m_Level.load(std::memory_order_relaxed); }
  static uint32_t puzzleLevelOf(int32_t protectionLevel);

 private:
  struct AddressHash {
    size_t operator()(const PeerEndpoint& peer) const;
  };
  struct SameAddress {
    bool operator()(const PeerEndpoint& a, const PeerEndpoint& b) const;
  };
  using EndpointSet = std::unordered_set<PeerEndpoint, EndpointHash>;

  // The body of the first computing thread: the key, then its own table
  // while two more threads compute theirs.
  void precomputePuzzles();
  // Makes `table` the one puzzles of level `index` come from.
  void publishTable(size_t index, const Rsa_Puzzle_Info* table);
  // The current table of level `index`, waiting for the first one; null
  // when the limiter stops first.
  const Rsa_Puzzle_Info* awaitTable(size_t index) const;
  void updateProtectionLevel();
  // The ready table for level L, null for another L or one not ready yet.
  const Rsa_Puzzle_Info* tableFor(uint32_t L) const;

  RandomNumberSlot& m_RandomSlot;
  CookieKeyRing m_KeyRing;
  const bool m_TimerRegistered;

  Mutex m_RequestLock;
  std::unordered_map<PeerEndpoint, uint32_t, AddressHash, SameAddress> m_Requests
      GUARDED_BY(m_RequestLock);  // keyed by address only

  Mutex m_StateLock;
  std::array<EndpointSet, 2> m_RecentEndpoints GUARDED_BY(m_StateLock);
  int m_CurrentSet GUARDED_BY(m_StateLock) = 0;
  int32_t m_PeriodTick = 0;                              // timer thread only
  int32_t m_NewConnections GUARDED_BY(m_StateLock) = 0;  // in the current period
  std::atomic<int32_t> m_Level{0};                       // written under m_StateLock
  int32_t m_QuietPeriods GUARDED_BY(m_StateLock) = 0;
  std::array<Rsa_Puzzle_Info, 3> m_PuzzleSource;  // L = 10000, 100000, 1000000
  std::array<Rsa_Puzzle_Info, 3> m_StartTables;   // the small ones, same levels

  // The table each level uses now: null, a start table, then the full one.
  // Stored with release once the table is complete; loaded with acquire.
  std::array<std::atomic<const Rsa_Puzzle_Info*>, 3> m_Table{};
  std::atomic<bool> m_FullTablesReady{false};
  std::atomic<bool> m_StopComputing{false};
  mutable Mutex m_ReadyLock;  // only for the waits on m_ReadyChanged
  mutable CondVar m_ReadyChanged;
  std::thread m_Precompute;
};
