#pragma once
// Client id -> monotonic milliseconds of its last voice or whisper packet.
// The voice path notes a time for every packet; the talk step of the server
// tick takes the whole table at once by swapping in an empty one, so times
// noted after the swap are seen on the next tick.
//
// Threads: note and takeAll may run on any threads at once. The table is
// guarded by a spin lock held only for one insert or one swap; the voice path
// never touches the server lock.

#include <atomic>
#include <cstdint>
#include <unordered_map>

class TalkTimes {
 public:
  using Table = std::unordered_map<uint16_t, int64_t>;

  void note(uint16_t clientId, int64_t nowMs);
  Table takeAll();

 private:
  void lock();
  void unlock() { m_LockWord.clear(std::memory_order_release); }

  std::atomic_flag m_LockWord;  // guards m_Table
  Table m_Table;
};
