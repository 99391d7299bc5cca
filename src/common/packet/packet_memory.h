#pragma once
// Memory for outgoing packets and the resend bookkeeping, kept apart from
// the general heap. A crowd logging in puts hundreds of thousands of short
// lived command packets in flight (every join is told to every other client,
// each copy held until acknowledged); in the general heap the long-lived
// state allocated meanwhile (clients, connections) lands between them, and
// once the packets are gone their pages cannot go back to the system. Here
// small requests take slots of one size class in blocks of their own, and a
// block whose slots are all free is unmapped (one empty block per class is
// kept for the next burst), so the heap grows only by what stays.
//
// Requests above kLargestPooled bytes go to the general heap.
//
// Threads: any thread; each size class has a lock of its own.

#include <cstddef>
#include <new>

namespace packet_memory {

inline constexpr size_t kLargestPooled = 2048;

// Like operator new / delete; `bytes` on release must be the size asked for.
void* allocate(size_t bytes);
void release(void* memory, size_t bytes) noexcept;

// Unmaps the empty blocks kept for the next burst and gives back the pages
// past the last packet of each block in use. The heap's release after a
// burst calls it: a kept block, and a block a few packets still hold, keep
// the pages the burst touched (up to 64 KiB each) while no packet needs them.
void releaseUnusedMemory();

// Bytes of slots that were used and are free now, in blocks that stay
// mapped: what releaseUnusedMemory could give back at most.
size_t idleBytes();

// Bytes of the blocks currently mapped (for tests and benchmarks).
size_t mappedBytes();

// The bytes a request of `bytes` takes: a whole slot of its size class, or
// the request itself above kLargestPooled.
size_t slotBytes(size_t bytes);

// A standard allocator over the functions above, for containers of packets.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(packet_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { packet_memory::release(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace packet_memory
