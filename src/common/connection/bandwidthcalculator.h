#pragma once
// Per-second history of a connection's cumulative byte counters (one kind of
// traffic), and the average rates over the last n samples.
//
// Threads: no lock; the owning Connection calls it under its own lock.

#include <cstdint>
#include <vector>

// One sample, kept as the low 32 bits of each figure: every connection holds
// three histories of 61 samples, and a rate only needs the difference of two
// samples, which modulo 2^32 is exact while the real difference stays below
// 2^32 (samples at most 60 apart: less than 49 days, less than 4 GiB of one
// kind of traffic in a minute).
struct BandwidthHistoryEntry {
  uint32_t time;           // steady clock, milliseconds, low bits
  uint32_t bytesReceived;  // cumulative, low bits
  uint32_t bytesSent;      // cumulative, low bits
};

class BandwidthCalculator {
 public:
  enum Direction { RECEIVED, SENT };

  // `historyLength` entries of {startMs, 0, 0}.
  BandwidthCalculator(uint32_t historyLength, uint64_t startMs);

  // Takes a sample when a second has passed since the newest one.
  void update(uint64_t nowMs, uint64_t bytesReceived, uint64_t bytesSent);
  // Bytes per second between the newest sample and the one `timeSpan` places
  // older (1 <= timeSpan < history length); 0 until a sample was taken.
  float getBytesForTimeSpan(uint32_t timeSpan, Direction direction) const;

 private:
  // The sample `age` places older than the newest (0: the newest).
  const BandwidthHistoryEntry& sample(uint32_t age) const { return m_History[(m_Newest + age) % m_maxHistoryLog]; }

  uint32_t m_maxHistoryLog;
  // A ring of m_maxHistoryLog samples, allocated once; a new sample takes
  // the place of the oldest.
  std::vector<BandwidthHistoryEntry> m_History;
  uint32_t m_Newest = 0;
  uint64_t m_NewestMs;  // the newest sample's full time, for the one-second step
};
