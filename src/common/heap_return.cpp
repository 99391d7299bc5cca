// Returning free heap pages; see heap_return.h.

#include "common/heap_return.h"

#include "common/packet/packet_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <utility>

namespace {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

HeapReturn::Heap HeapReturn::processHeap() {
  Heap heap;
  heap.figures = [] {
    const struct mallinfo2 info = mallinfo2();
    return Figures{info.uordblks, info.fordblks + packet_memory::idleBytes(), residentBytes()};
  };
  heap.release = [] {
    malloc_trim(0);
    packet_memory::releaseUnusedMemory();
  };
  return heap;
}

HeapReturn::HeapReturn(Heap heap, uint64_t intervalMs, size_t freeThreshold)
    : m_Heap(std::move(heap)), m_IntervalMs(intervalMs), m_FreeThreshold(freeThreshold) {}

bool HeapReturn::tick(uint64_t nowMs) {
  // A clock that went back counts as a passed interval.
  if (m_Looked && nowMs >= m_LastLookMs && nowMs - m_LastLookMs < m_IntervalMs) return false;
  const Figures now = m_Heap.figures();
  // Idle clients still allocate a little (pings, statistics): use within a
  // quarter of the threshold of the last look counts as not growing.
  const bool quiet = m_Looked && now.inUse <= m_LastLook.inUse + m_FreeThreshold / 4;
  m_Looked = true;
  m_LastLookMs = nowMs;
  m_LastLook = now;
  if (!quiet || now.free <= m_FreeThreshold) return false;
  // Released pages still count as free to malloc: there is something new
  // to give back only when the process grew since the last release, or
  // more was freed since (what a burst still held when the last release
  // came, freed as it drained).
  if (m_Released && now.resident < m_AfterRelease.resident + m_FreeThreshold / 4 &&
      now.free <= m_AfterRelease.free + m_FreeThreshold / 4)
    return false;
  m_Heap.release();
  m_Released = true;
  m_AfterRelease = m_Heap.figures();
  return true;
}
