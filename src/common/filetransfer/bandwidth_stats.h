#pragma once
// Rate statistics of file transfers: a ring of 64 per-second cumulative byte
// totals (sent, received). One ring each for the instance, every virtual
// server, every client with transfers and every transfer; a ring passes what
// it is given on to its parent first, so the totals add up the chain.
//
// Times are steady-clock nanoseconds given by the caller.
// Threads: no locks; the file-transfer service's mutex guards every ring.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/filetransfer/bandwidth_limit.h"

namespace bandwidth {

// The result of BandwidthStats::compute; rates in bytes per second.
struct BandwidthRates {
  double shortRateSent = 0;  // the last 5 complete seconds
  double shortRateReceived = 0;
  double longRateSent = 0;  // the last complete seconds, at most 60
  double longRateReceived = 0;
  double averageRateSent = 0;  // since the start
  double averageRateReceived = 0;
  uint64_t totalSent = 0;
  uint64_t totalReceived = 0;
  uint64_t runTimeSeconds = 0;
};

class BandwidthStats {
 public:
  static constexpr size_t kSlots = 64;

  void init(int64_t nowNs);
  void setParent(BandwidthStats* parent) { m_parent = parent; }
  BandwidthStats* parent() const { return m_parent; }
  // Adds (sent, received) at now to this ring and every ring above it;
  // returns this ring's totals of the current second.
  Pair add(int64_t nowNs, const Pair& amount);
  BandwidthRates compute(int64_t nowNs);

 private:
  // Moves the current second to now, repeating the last totals into the
  // seconds passed; returns the current slot.
  size_t advance(int64_t nowNs);

  int64_t m_start = 0;
  uint64_t m_currentSecond = 0;
  std::array<Pair, kSlots> m_slots{};
  BandwidthStats* m_parent = nullptr;  // not owned
};

}  // namespace bandwidth
