#pragma once
// Per-second history of a connection's cumulative byte counters, for several
// kinds of traffic sampled together, and the average rates over the last n
// samples.
//
// Threads: no lock; the owning Connection calls it under its own lock.

#include <cstdint>
#include <span>
#include <vector>

// The history keeps, per sample, how far it is from the one before it: the
// milliseconds, then the received and the sent bytes of each kind. The kinds
// are always sampled at the same moment, so the time is stored once for all
// of them. A rate over n samples is the sum of the newest n steps.
//
// Every connection keeps a minute of steps, and most connections are idle or
// carry a few speakers, so the steps are 16-bit words until one does not fit
// (a second gap above 65 s or more than 64 KiB of one kind and direction in
// one step); from then on the history is 32-bit words for good.
//
// Each figure keeps only its low 32 bits: a rate only needs the difference
// of two samples, which modulo 2^32 is exact while the real difference stays
// below 2^32 (samples at most 60 apart: less than 49 days, less than 4 GiB of
// one kind of traffic in a minute).
class BandwidthCalculator {
 public:
  enum Direction { RECEIVED, SENT };

  // `historyLength` samples of `kindCount` kinds, each at time `startMs` with
  // all counts 0.
  BandwidthCalculator(uint32_t kindCount, uint32_t historyLength, uint64_t startMs);

  // Takes a sample when a second has passed since the newest one; both spans
  // hold one cumulative count per kind.
  void update(uint64_t nowMs, std::span<const uint64_t> bytesReceived, std::span<const uint64_t> bytesSent);
  // Bytes per second of one kind and direction between the newest sample and
  // the one `timeSpan` places older (1 <= timeSpan < history length); 0 until
  // a sample was taken.
  float getBytesForTimeSpan(uint32_t timeSpan, uint32_t kind, Direction direction) const;

  // Heap bytes the history holds (for tests of its size).
  size_t heldBytes() const;

 private:
  // Words of one step: the time, then received and sent per kind.
  uint32_t rowWords() const { return 1 + 2 * m_KindCount; }
  // Word of a step that holds one kind's count in one direction.
  static uint32_t column(uint32_t kind, Direction direction) { return 1 + 2 * kind + direction; }
  // Word `word` of the step `age` places older than the newest (0: the newest).
  uint32_t step(uint32_t age, uint32_t word) const;
  // Makes the history 32-bit words, keeping every step.
  void widen();

  uint32_t m_KindCount;
  uint32_t m_HistoryLength;
  uint32_t m_Steps;                      // the steps the history holds: one fewer than its samples
  uint32_t m_Newest = 0;                 // row of the newest step; a new one takes the place of the oldest
  uint64_t m_NewestMs;                   // the newest sample's full time, for the one-second step
  std::vector<uint32_t> m_NewestCounts;  // the newest sample's counts (low 32 bits), received and sent per kind
  std::vector<uint16_t> m_Narrow;        // m_Steps rows while every step fits 16 bits
  std::vector<uint32_t> m_Wide;          // m_Steps rows once one did not (m_Narrow is then empty)
};
