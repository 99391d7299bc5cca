/*
 * Checks that an Atom hands out immutable versions of a value in counted boxes while writers
 * replace them. Updates build a new box from the current one and install it, and a box loaded
 * earlier keeps its own version alive. The tests tell versions apart with sameVersion and count
 * the holders with useCount, so an additional Box kept in a test changes the expected counts.
 */
#include "common/atom.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/talk_time_map.h"

namespace {

TEST(AtomTest, ConcurrentWritersLoseNoUpdate) {
  Atom<TalkTimeMap> atom(Atom<TalkTimeMap>::makeBox(TalkTimeMap::empty()));
  constexpr int kWriters = 4;
  constexpr int kUpdates = 10000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&atom, w] {
      for (int i = 0; i < kUpdates; ++i) {
        // Each writer has its own key range, 0 to 9999 for the first and 30000 to 39999 for the
        // last, so a lost update shows as a missing key. The total must stay within 65535, or keys
        // would collide and the uint16_t loop at the end would never finish.
        uint16_t key = static_cast<uint16_t>(w * kUpdates + i);
        atom.update(
            [key](const Box<TalkTimeMap>& current) { return Atom<TalkTimeMap>::makeBox(current->set(key, key)); });
      }
    });
  }
  // A reader running alongside always sees a consistent version.
  threads.emplace_back([&atom] {
    for (int i = 0; i < 2000; ++i) {
      Box<TalkTimeMap> seen = atom.load();
      uint64_t n = 0;
      for (auto it = seen->begin(); it != seen->end(); ++it) ++n;
      ASSERT_EQ(n, seen->size());
    }
  });
  for (auto& t : threads) t.join();
  Box<TalkTimeMap> final = atom.load();
  EXPECT_EQ(final->size(), static_cast<uint64_t>(kWriters * kUpdates));
  for (uint16_t k = 0; k < kWriters * kUpdates; ++k) ASSERT_NE(final->find(k), nullptr) << k;
}

TEST(AtomTest, ReadersKeepTheirVersion) {
  Atom<int> atom(Atom<int>::makeBox(1));
  Box<int> reader = atom.load();
  // One reference is the atom's, the other the reader's.
  EXPECT_EQ(reader.useCount(), 2);
  for (int i = 0; i < 5; ++i) {
    atom.update([](const Box<int>& cur) { return Atom<int>::makeBox(*cur + 1); });
  }
  EXPECT_EQ(*reader, 1);
  EXPECT_EQ(reader.useCount(), 1) << "the atom dropped its reference on the old version";
  EXPECT_EQ(*atom.load(), 6);
}

TEST(AtomTest, ExchangeHandsOverThePreviousVersion) {
  Atom<int> atom(Atom<int>::makeBox(7));
  Box<int> reader = atom.load();
  Box<int> previous = atom.exchange(Atom<int>::makeBox(8));
  EXPECT_TRUE(previous.sameVersion(reader));
  // The atom's reference moved to `previous`, so with `reader` there are still two.
  EXPECT_EQ(previous.useCount(), 2);
  EXPECT_EQ(*atom.load(), 8);
}

TEST(AtomTest, UpdateInstallsEqualValueAsNewVersion) {
  Atom<int> atom(Atom<int>::makeBox(3));
  Box<int> before = atom.load();
  Box<int> installed = atom.update([](const Box<int>& cur) { return Atom<int>::makeBox(*cur); });
  EXPECT_FALSE(installed.sameVersion(before));
  EXPECT_TRUE(installed.sameVersion(atom.load()));
  EXPECT_EQ(installed.useCount(), 2);
}

TEST(AtomTest, ThrowingUpdateLeavesAtomUnchanged) {
  Atom<int> atom(Atom<int>::makeBox(4));
  Box<int> before = atom.load();
  EXPECT_THROW(atom.update([](const Box<int>&) -> Box<int> { throw std::runtime_error("no memory"); }),
               std::runtime_error);
  EXPECT_TRUE(atom.load().sameVersion(before));
  EXPECT_EQ(before.useCount(), 2);
  // The lock is free again.
  atom.update([](const Box<int>& cur) { return Atom<int>::makeBox(*cur + 1); });
  EXPECT_EQ(*atom.load(), 5);
}

TEST(AtomTest, RetriedUpdateSeesTheNewerVersion) {
  Atom<int> atom(Atom<int>::makeBox(0));
  int calls = 0;
  Box<int> result = atom.update([&](const Box<int>& cur) {
    // Only the first call interferes; doing so on each call would make every attempt stale. The
    // first call saw 0 and its result 1 is dropped, the second sees 100 and gives 101.
    if (++calls == 1) {
      // Another writer gets in between.
      atom.update([](const Box<int>& c) { return Atom<int>::makeBox(*c + 100); });
    }
    return Atom<int>::makeBox(*cur + 1);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*result, 101);
  EXPECT_EQ(*atom.load(), 101);
}

}  // namespace
