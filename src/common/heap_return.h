#pragma once
// Gives the heap's free pages back to the system once a burst has passed.
// malloc keeps what is freed inside its arenas (only the top of the main
// heap shrinks by itself), so a burst of short-lived allocations (a crowd
// logging in: every join tells every other client, each command held until
// it is acknowledged) leaves the process as large as at its peak. Every
// interval the step looks at malloc's figures; when it holds more than the
// threshold free, the bytes in use have not grown by more than a quarter of
// the threshold since the last look (the burst is over) and, since just
// after the last release, the process's resident size grew or its free
// bytes rose by a quarter of the threshold, it releases the free pages
// (malloc_trim) and the pages packet memory holds for no packet.
//
// Threads: one caller at a time (the manager's tick on the timer thread).

#include <cstddef>
#include <cstdint>
#include <functional>

class HeapReturn {
 public:
  struct Figures {
    size_t inUse = 0;     // bytes handed out by malloc
    size_t free = 0;      // bytes malloc holds free in its arenas (released pages too) and packet memory's idle slots
    size_t resident = 0;  // the process's resident bytes
    bool operator==(const Figures&) const = default;
  };
  // What the step reads and does; processHeap() is malloc's own.
  struct Heap {
    std::function<Figures()> figures;
    std::function<void()> release;
  };
  static Heap processHeap();

  // A look costs a walk of malloc's free lists and a read of /proc: each
  // second is cheap, and the memory of a mass join goes back a second or
  // two after its last packet is acknowledged.
  static constexpr uint64_t kIntervalMs = 1000;
  // Low enough that the holes a crowd's logins leave between long-lived
  // client state (a few KiB a client) and the packet blocks a few packets
  // still hold are given back for a hundred clients or so; a release walks
  // the arenas and the packet blocks once and runs at most once a look.
  static constexpr size_t kFreeThreshold = size_t{256} << 10;

  explicit HeapReturn(Heap heap = processHeap(), uint64_t intervalMs = kIntervalMs,
                      size_t freeThreshold = kFreeThreshold);

  // Called with a monotonic time in ms; true when it released. The first
  // call only takes a first look.
  bool tick(uint64_t nowMs);

 private:
  Heap m_Heap;
  const uint64_t m_IntervalMs;
  const size_t m_FreeThreshold;
  bool m_Looked = false;
  uint64_t m_LastLookMs = 0;
  Figures m_LastLook;
  bool m_Released = false;
  Figures m_AfterRelease;  // read just after the last release
};
