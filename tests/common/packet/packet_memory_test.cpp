#include "common/packet/packet_memory.h"

#include <gtest/gtest.h>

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
  packet_memory::releaseSpareBlocks();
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
