#pragma once
// Closes connections that stay open too long without a timer per
// connection: three slots visited in turn, one per reaper round (a second).
// A new connection goes into the slot visited two rounds from now, so it is
// reaped between two and three rounds after it came.
//
// Not thread-safe: the service's one thread owns it.

#include <array>
#include <cstddef>
#include <set>
#include <vector>

namespace kldns {

template <typename Handle>
class ConnectionReaper {
 public:
  static constexpr std::size_t kSlots = 3;

  // Registers `handle`; returns the slot to name when it is forgotten.
  std::size_t admit(const Handle& handle) {
    const std::size_t slot = (m_index + 2) % kSlots;
    m_slots[slot].insert(handle);
    return slot;
  }

  void forget(const Handle& handle, std::size_t slot) { m_slots[slot].erase(handle); }

  // One round: the handles whose time is up, taken out of the reaper.
  std::vector<Handle> advance() {
    std::vector<Handle> expired(m_slots[m_index].begin(), m_slots[m_index].end());
    m_slots[m_index].clear();
    m_index = (m_index + 1) % kSlots;
    return expired;
  }

 private:
  std::size_t m_index = 0;
  std::array<std::set<Handle>, kSlots> m_slots;
};

}  // namespace kldns
