// Size-class blocks for packet memory; see packet_memory.h.

#include "common/packet/packet_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>

#include "thread/mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A free slot is poisoned, so the address sanitizer still sees a packet used
// after its release or written past its size.
#define KL3_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KL3_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KL3_POISON(address, size) ((void)(address), (void)(size))
#define KL3_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace packet_memory {
namespace {

constexpr size_t kSlotStep = 64;  // size classes 64, 128, ... kLargestPooled
constexpr size_t kClassCount = kLargestPooled / kSlotStep;
constexpr size_t kBlockSize = size_t{64} << 10;  // aligned to its size: a slot finds its block by masking
constexpr size_t kMaxSlots = (kBlockSize - kSlotStep) / kSlotStep;

// The head of each block; its slots follow from kSlotStep on.
struct Block {
  Block* prev = nullptr;  // in the class's list of blocks with a free slot
  Block* next = nullptr;
  void* freeSlots = nullptr;  // released slots, linked through their first bytes
  uint32_t used = 0;
  uint32_t untouched = 0;  // slots from this index on were never handed out
  uint32_t touched = 0;    // slots below this index may hold resident pages
  uint32_t slotSize = 0;
  uint32_t capacity = 0;
};
static_assert(sizeof(Block) <= kSlotStep);

std::atomic<size_t> g_MappedBytes{0};

// Maps one block aligned to its size (over-maps, then unmaps the excess).
Block* mapBlock(size_t slotSize) {
  void* raw = mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kBlockSize - 1) & ~(kBlockSize - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kBlockSize;
  if (end > aligned + kBlockSize) munmap(reinterpret_cast<void*>(aligned + kBlockSize), end - aligned - kBlockSize);
  g_MappedBytes.fetch_add(kBlockSize, std::memory_order_relaxed);
  auto* block = new (reinterpret_cast<void*>(aligned)) Block;
  block->slotSize = static_cast<uint32_t>(slotSize);
  block->capacity = static_cast<uint32_t>((kBlockSize - kSlotStep) / slotSize);
  KL3_POISON(reinterpret_cast<char*>(block) + kSlotStep, kBlockSize - kSlotStep);
  return block;
}

void unmapBlock(Block* block) {
  // Whatever is mapped here next starts clean.
  KL3_UNPOISON(block, kBlockSize);
  munmap(block, kBlockSize);
  g_MappedBytes.fetch_sub(kBlockSize, std::memory_order_relaxed);
}

class SizeClass {
 public:
  // `bytes` of a slot of `slotSize` become usable.
  void* take(size_t slotSize, size_t bytes) {
    LockGuard lock(m_Lock);
    Block* block = m_WithRoom;
    if (block == nullptr) {
      if (m_Spare != nullptr) {
        block = m_Spare;
        m_Spare = nullptr;
      } else {
        block = mapBlock(slotSize);
      }
      link(block);
    }
    void* slot;
    if (block->freeSlots != nullptr) {
      slot = block->freeSlots;
      KL3_UNPOISON(slot, sizeof(void*));
      block->freeSlots = *static_cast<void**>(slot);
    } else {
      slot = reinterpret_cast<char*>(block) + kSlotStep + size_t{block->untouched} * block->slotSize;
      ++block->untouched;
      if (block->untouched > block->touched) block->touched = block->untouched;
    }
    if (++block->used == block->capacity) unlink(block);
    KL3_UNPOISON(slot, bytes);
    return slot;
  }

  void give(Block* block, void* slot) {
    LockGuard lock(m_Lock);
    if (block->used == block->capacity) link(block);
    KL3_POISON(slot, block->slotSize);
    KL3_UNPOISON(slot, sizeof(void*));
    *static_cast<void**>(slot) = block->freeSlots;
    block->freeSlots = slot;
    KL3_POISON(slot, sizeof(void*));
    if (--block->used > 0) return;
    unlink(block);
    // An empty block starts over; one is kept so that a class in steady use
    // does not map and unmap a block around every packet.
    block->freeSlots = nullptr;
    block->untouched = 0;
    if (m_Spare == nullptr) {
      m_Spare = block;
    } else {
      unmapBlock(block);
    }
  }

  // Bytes of touched slots no packet holds, in the kept block and the
  // blocks in use.
  size_t idleBytes() {
    LockGuard lock(m_Lock);
    size_t idle = m_Spare != nullptr ? size_t{m_Spare->touched} * m_Spare->slotSize : 0;
    for (const Block* block = m_WithRoom; block != nullptr; block = block->next)
      idle += size_t{block->touched - block->used} * block->slotSize;
    return idle;
  }

  void releaseUnused() {
    LockGuard lock(m_Lock);
    if (m_Spare != nullptr) {
      unmapBlock(m_Spare);
      m_Spare = nullptr;
    }
    for (Block* block = m_WithRoom; block != nullptr; block = block->next) trimTail(block);
  }

 private:
  // A block in use keeps every page a burst touched while a few packets
  // stay in it. The free slots past its last used one become untouched
  // again and their whole pages go back to the system; the remaining free
  // slots are linked lowest first, so the next packets fill the block from
  // its front and leave the tail free for the next trim.
  void trimTail(Block* block) REQUIRES(m_Lock) {
    char* const first = reinterpret_cast<char*>(block) + kSlotStep;
    std::bitset<kMaxSlots> isFree;
    for (void* slot = block->freeSlots; slot != nullptr;) {
      isFree.set(static_cast<size_t>(static_cast<char*>(slot) - first) / block->slotSize);
      KL3_UNPOISON(slot, sizeof(void*));
      void* next = *static_cast<void**>(slot);
      KL3_POISON(slot, sizeof(void*));
      slot = next;
    }
    uint32_t end = block->untouched;
    while (end > 0 && isFree.test(end - 1)) --end;
    block->untouched = end;
    block->touched = end;
    block->freeSlots = nullptr;
    for (uint32_t i = end; i-- > 0;) {
      if (!isFree.test(i)) continue;
      void* slot = first + size_t{i} * block->slotSize;
      KL3_UNPOISON(slot, sizeof(void*));
      *static_cast<void**>(slot) = block->freeSlots;
      KL3_POISON(slot, sizeof(void*));
      block->freeSlots = slot;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t tail =
        (reinterpret_cast<uintptr_t>(first) + size_t{end} * block->slotSize + page - 1) & ~(page - 1);
    const uintptr_t blockEnd = reinterpret_cast<uintptr_t>(block) + kBlockSize;
    // Anonymous private pages read as zeros once touched again; the slots
    // there are handed out as never used.
    if (tail < blockEnd) madvise(reinterpret_cast<void*>(tail), blockEnd - tail, MADV_DONTNEED);
  }

  void link(Block* block) REQUIRES(m_Lock) {
    block->prev = nullptr;
    block->next = m_WithRoom;
    if (m_WithRoom != nullptr) m_WithRoom->prev = block;
    m_WithRoom = block;
  }
  void unlink(Block* block) REQUIRES(m_Lock) {
    if (block->prev != nullptr) {
      block->prev->next = block->next;
    } else {
      m_WithRoom = block->next;
    }
    if (block->next != nullptr) block->next->prev = block->prev;
    block->prev = block->next = nullptr;
  }

  Mutex m_Lock;
  Block* m_WithRoom GUARDED_BY(m_Lock) = nullptr;  // blocks with at least one free slot
  Block* m_Spare GUARDED_BY(m_Lock) = nullptr;     // an empty block kept mapped
};

std::array<SizeClass, kClassCount>& classes() {
  // Never destroyed: packets may be released by threads still ending.
  static auto* all = new std::array<SizeClass, kClassCount>;
  return *all;
}

size_t classIndex(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kSlotStep; }

}  // namespace

void* allocate(size_t bytes) {
  if (bytes > kLargestPooled) return ::operator new(bytes);
  const size_t index = classIndex(bytes);
  return classes()[index].take((index + 1) * kSlotStep, bytes);
}

void release(void* memory, size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes > kLargestPooled) {
    ::operator delete(memory);  // unsized: clang 14 declares the sized form only with -fsized-deallocation
    return;
  }
  auto* block = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(memory) & ~(kBlockSize - 1));
  classes()[classIndex(bytes)].give(block, memory);
}

void releaseUnusedMemory() {
  for (SizeClass& sizeClass : classes()) sizeClass.releaseUnused();
}

size_t idleBytes() {
  size_t idle = 0;
  for (SizeClass& sizeClass : classes()) idle += sizeClass.idleBytes();
  return idle;
}

size_t mappedBytes() { return g_MappedBytes.load(std::memory_order_relaxed); }

size_t slotBytes(size_t bytes) { return bytes > kLargestPooled ? bytes : (classIndex(bytes) + 1) * kSlotStep; }

}  // namespace packet_memory
