#pragma once
// Per-second history of a connection's cumulative byte counters, for several
// kinds of traffic sampled together, and the average rates over the last n
// samples.
//
// Threads: no lock; the owning Connection calls it under its own lock.

#include <cstdint>
#include <memory>
#include <span>

// A sample is one row of 32-bit words: the time, then the received and the
// sent count of each kind. The kinds are always sampled at the same moment,
// so the time is stored once for all of them, and the whole history is one
// heap block.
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

 private:
  // Words of one sample: the time, then received and sent per kind.
  uint32_t rowWords() const { return 1 + 2 * m_KindCount; }
  // Word of a sample that holds one kind's count in one direction.
  static uint32_t column(uint32_t kind, Direction direction) { return 1 + 2 * kind + direction; }
  // The sample `age` places older than the newest (0: the newest).
  const uint32_t* sample(uint32_t age) const {
    return &m_History[size_t{(m_Newest + age) % m_HistoryLength} * rowWords()];
  }

  uint32_t m_KindCount;
  uint32_t m_HistoryLength;
  uint32_t m_Newest = 0;                  // row of the newest sample; a new one takes the place of the oldest
  uint64_t m_NewestMs;                    // the newest sample's full time, for the one-second step
  std::unique_ptr<uint32_t[]> m_History;  // m_HistoryLength rows, allocated once
};
