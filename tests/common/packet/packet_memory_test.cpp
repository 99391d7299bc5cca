#include "common/packet/packet_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{64} << 10;

// Many packets of mixed sizes: each gets memory of its own that keeps what
// was written, and once all are released the blocks go back to the system
// (one empty block per size class stays).
TEST(PacketMemory, SlotsAreDistinctAndEmptyBlocksAreUnmapped) {
  const size_t before = packet_memory::mappedBytes();
  const std::vector<size_t> sizes = {1, 63, 64, 65, 200, 511, 1024, 1500, packet_memory::kLargestPooled};
  std::vector<std::pair<uint8_t*, size_t>> taken;
  for (int round = 0; round < 400; ++round) {
    for (size_t size : sizes) {
      auto* p = static_cast<uint8_t*>(packet_memory::allocate(size));
      std::memset(p, static_cast<int>(taken.size() & 0xff), size);
      taken.emplace_back(p, size);
    }
  }
  EXPECT_GT(packet_memory::mappedBytes(), before + 10 * kBlock);
  std::set<uint8_t*> starts;
  for (size_t i = 0; i < taken.size(); ++i) {
    auto [p, size] = taken[i];
    EXPECT_TRUE(starts.insert(p).second);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(p[0], static_cast<uint8_t>(i & 0xff));
    EXPECT_EQ(p[size - 1], static_cast<uint8_t>(i & 0xff));
  }
  for (auto [p, size] : taken) packet_memory::release(p, size);
  EXPECT_LE(packet_memory::mappedBytes(), before + sizes.size() * kBlock);

  // Once a burst has passed the kept empty blocks go too; the next packet
  // maps a block again.
  packet_memory::releaseUnusedMemory();
  EXPECT_LE(packet_memory::mappedBytes(), before);
  const size_t released = packet_memory::mappedBytes();
  void* again = packet_memory::allocate(200);
  EXPECT_EQ(packet_memory::mappedBytes(), released + kBlock);
  std::memset(again, 1, 200);
  packet_memory::release(again, 200);

  // Above the largest class: the general heap, no block.
  const size_t mapped = packet_memory::mappedBytes();
  void* large = packet_memory::allocate(packet_memory::kLargestPooled + 1);
  EXPECT_EQ(packet_memory::mappedBytes(), mapped);
  packet_memory::release(large, packet_memory::kLargestPooled + 1);
}

// Pages of the 64 KiB block at `block` the system holds for the process.
size_t residentPages(const void* block) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(kBlock / page);
  if (mincore(const_cast<void*>(block), kBlock, pages.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1u;
  return resident;
}

// A burst fills a block and leaves a few packets in its front: once the
// burst has passed, the pages behind the last packet go back to the system;
// the block keeps serving (what stays is intact, new packets get distinct
// slots filled from its front) and goes once its last packet does.
TEST(PacketMemory, ABlockInUseGivesBackThePagesPastItsLastPacket) {
  constexpr size_t kSize = 448;  // a class of its own in this test binary
  std::vector<uint8_t*> burst;
  for (int i = 0; i < 2000; ++i) {
    burst.push_back(static_cast<uint8_t*>(packet_memory::allocate(kSize)));
    std::memset(burst.back(), static_cast<int>(i & 0xff), kSize);
  }
  const auto blockOf = [](const void* p) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) & ~(kBlock - 1));
  };
  const void* block = blockOf(burst.front());
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(residentPages(block), kBlock / page);
  // The first three of the block stay, the rest of the burst goes (the
  // blocks it emptied are unmapped but one).
  std::vector<uint8_t*> kept(burst.begin(), burst.begin() + 3);
  for (size_t i = burst.size(); i-- > 3;) packet_memory::release(burst[i], kSize);
  for (const uint8_t* p : kept) ASSERT_EQ(blockOf(p), block);
  EXPECT_EQ(residentPages(block), kBlock / page);
  // What the block's free slots hold counts as idle until the release.
  const size_t freeInBlock = ((kBlock - 64) / kSize - kept.size()) * kSize;
  const size_t idle = packet_memory::idleBytes();
  EXPECT_GE(idle, freeInBlock);

  packet_memory::releaseUnusedMemory();
  EXPECT_LE(residentPages(block), 1 + (64 + 3 * kSize) / page + 1);
  EXPECT_LE(packet_memory::idleBytes() + freeInBlock, idle);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i][0], static_cast<uint8_t>(i));
    EXPECT_EQ(kept[i][kSize - 1], static_cast<uint8_t>(i));
  }

  // Served again: new packets come from the block's front first and are
  // distinct from the kept ones.
  std::set<const uint8_t*> seen(kept.begin(), kept.end());
  std::vector<uint8_t*> next;
  for (int i = 0; i < 100; ++i) {
    next.push_back(static_cast<uint8_t*>(packet_memory::allocate(kSize)));
    std::memset(next.back(), 0x5a, kSize);
    EXPECT_TRUE(seen.insert(next.back()).second);
    EXPECT_EQ(blockOf(next.back()), block);
  }
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i][0], static_cast<uint8_t>(i));
  // A release between packets in use trims nothing they hold.
  packet_memory::releaseUnusedMemory();
  for (const uint8_t* p : next) EXPECT_EQ(p[kSize - 1], 0x5a);

  const size_t mapped = packet_memory::mappedBytes();
  for (uint8_t* p : next) packet_memory::release(p, kSize);
  for (uint8_t* p : kept) packet_memory::release(p, kSize);
  packet_memory::releaseUnusedMemory();
  EXPECT_EQ(packet_memory::mappedBytes(), mapped - kBlock);
}

// Packets are made on one thread and released on another (a sender's queue).
TEST(PacketMemory, ReleasedByOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  const size_t before = packet_memory::mappedBytes();
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(packet_memory::allocate(100 + (i % 3) * 300));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& mine = made[(t + 1) % kThreads];
      for (int i = 0; i < kEach; ++i) packet_memory::release(mine[i], 100 + (i % 3) * 300);
    });
  }
  for (auto& th : threads) th.join();
  // Every slot came back: of the three size classes one empty block each stays.
  EXPECT_LE(packet_memory::mappedBytes(), before + 3 * kBlock);
}

}  // namespace
