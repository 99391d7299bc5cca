/*
 * Checks PersistentMap, whose set() and erase() return a new version and leave the old one
 * readable. The tests compare it with standard containers under random load, then pin the shape of
 * the tree by casting node pointers and reading their bitmaps and counts. ShapedMap takes its hash
 * straight from the key, so a test can choose the slot and depth where an entry lands. contents()
 * and keyOrder() flatten a map for comparison, and chainEnd() finds where a chain of single-child
 * nodes stops.
 */
#include "common/persistent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/atom.h"
#include "common/talk_time_map.h"

namespace {

// Keys are their own hash with bits 56-59 cleared, so tests can place entries
// exactly: keys differing only in bits 56-59 collide, and keys differing only
// in bits 60-63 separate at depth 12.
struct ShapingHash {
  uint64_t operator()(uint64_t key) const { return key & ~(0xfull << 56); }
};
using ShapedMap = PersistentMap<uint64_t, uint64_t, ShapingHash>;
constexpr uint64_t kTwin1 = 1 | (1ull << 56);  // same hash as key 1
constexpr uint64_t kTwin2 = 1 | (2ull << 56);

// The std::map sorts by key, so the result can be compared with a model whatever order the tree
// yields. emplace() refuses a duplicate, which turns a key visited twice into a failure.
template <typename Map>
std::map<uint64_t, uint64_t> contents(const Map& map) {
  std::map<uint64_t, uint64_t> out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    EXPECT_TRUE(out.emplace(it->key, it->value).second) << "key iterated twice: " << it->key;
  }
  return out;
}

// Unlike contents(), keeps the order the iterator yields, for tests that pin that order.
template <typename Map>
std::vector<uint64_t> keyOrder(const Map& map) {
  std::vector<uint64_t> out;
  for (const auto& e : map) out.push_back(e.key);
  return out;
}

// Applies the same random operations to the map and to a std::unordered_map, about one erase for
// two sets, and compares sizes after each step. Lookups over the whole key range then check hits
// and misses, and iteration must give exactly the model's entries. The fixed seed makes a failure
// repeatable.
template <typename K>
void agreesWithUnorderedMap(uint64_t keyRange, uint32_t seed) {
  using Map = PersistentMap<K, uint64_t>;
  std::mt19937_64 rng(seed);
  std::unordered_map<K, uint64_t> model;
  Map map = Map::empty();
  for (int step = 0; step < 20000; ++step) {
    K key = static_cast<K>(rng() % keyRange);
    if (rng() % 3 == 0) {
      bool found = false;
      map = map.erase(key, &found);
      EXPECT_EQ(found, model.erase(key) == 1);
    } else {
      uint64_t value = rng();
      map = map.set(key, value);
      model[key] = value;
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (uint64_t k = 0; k < keyRange; ++k) {
    const uint64_t* v = map.find(static_cast<K>(k));
    auto it = model.find(static_cast<K>(k));
    if (it == model.end()) {
      EXPECT_EQ(v, nullptr) << k;
    } else {
      ASSERT_NE(v, nullptr) << k;
      EXPECT_EQ(*v, it->second);
    }
  }
  std::map<uint64_t, uint64_t> expected(model.begin(), model.end());
  EXPECT_EQ(contents(map), expected);
  // Draining to empty ends on the shared empty node.
  for (const auto& [k, v] : model) map = map.erase(k);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.root(), Map::sharedEmptyNode());
}

TEST(PersistentMapTest, AgreesWithUnorderedMapUnderRandomSetAndErase) {
  // With 3000 keys and 20000 steps, most keys are overwritten or erased repeatedly; 65536 covers
  // every uint16_t value and makes erases of absent keys common.
  agreesWithUnorderedMap<uint16_t>(3000, 1);
  agreesWithUnorderedMap<uint16_t>(65536, 2);
  agreesWithUnorderedMap<uint64_t>(5000, 3);
}

TEST(PersistentMapTest, SixtyFourBitKeysUseAllBytes) {
  using Map = PersistentMap<uint64_t, uint64_t>;
  Map map = Map::empty();
  // Four of these keys are zero in their low 32 bits, so a lookup that dropped the high half would
  // mix them up.
  std::vector<uint64_t> keys = {0, 1ull << 63, 1ull << 32, 0xffffffffffffffffull, 0x0100000000000000ull};
  for (uint64_t k : keys) map = map.set(k, k ^ 7);
  for (uint64_t k : keys) {
    ASSERT_NE(map.find(k), nullptr);
    EXPECT_EQ(*map.find(k), k ^ 7);
  }
  EXPECT_EQ(map.find(2), nullptr);
}

TEST(PersistentMapTest, SetOfPresentKeyBuildsNewPathAndKeepsSize) {
  TalkTimeMap a = TalkTimeMap::empty().set(1, 10).set(2, 20);
  TalkTimeMap b = a.set(1, 10);
  EXPECT_EQ(b.size(), 2u);
  // The value 10 was already stored, yet a new root is expected: a set is not skipped because the
  // value is equal.
  EXPECT_NE(b.root(), a.root());
  TalkTimeMap c = b.set(1, 11);
  EXPECT_EQ(*c.find(1), 11u);
  EXPECT_EQ(*a.find(1), 10u);
}

TEST(PersistentMapTest, EraseEdgeShapes) {
  TalkTimeMap one = TalkTimeMap::empty().set(7, 1);
  // Starts true so that the false checked below must have been written by erase().
  bool found = true;
  TalkTimeMap absent = one.erase(8, &found);
  EXPECT_FALSE(found);
  // Erasing an absent key hands back the same root, not a rebuilt path.
  EXPECT_EQ(absent.root(), one.root());
  EXPECT_EQ(absent.size(), 1u);

  TalkTimeMap none = one.erase(7, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(none.root(), TalkTimeMap::sharedEmptyNode());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), none.end());

  // Two entries side by side in the root: erasing one keeps a one-entry root.
  ShapedMap two = ShapedMap::empty().set(1, 1).set(2, 2);
  auto* root = static_cast<const ShapedMap::InnerNode*>(two.root());
  // Hashes 1 and 2 take different slots at depth 0, so both entries sit in the root and no child
  // is needed.
  ASSERT_EQ(root->childMap, 0u);
  ASSERT_EQ(root->entryCount(), 2u);
  ShapedMap left = two.erase(1);
  EXPECT_NE(left.root(), ShapedMap::sharedEmptyNode());
  EXPECT_EQ(static_cast<const ShapedMap::InnerNode*>(left.root())->entryCount(), 1u);
  EXPECT_EQ(*left.find(2), 2u);
}

// Walks the single-child chain from the root; returns the first node that
// does not have exactly one child and no entries, and its depth.
std::pair<const ShapedMap::Node*, uint32_t> chainEnd(const ShapedMap& map) {
  const ShapedMap::Node* node = map.root();
  // A node at kCollisionDepth is a collision node, so the loop has to end before it would cast one
  // to InnerNode.
  for (uint32_t depth = 0; depth < ShapedMap::kCollisionDepth; ++depth) {
    auto* inner = static_cast<const ShapedMap::InnerNode*>(node);
    if (inner->childCount() != 1 || inner->dataMap != 0) return {node, depth};
    node = const_cast<ShapedMap::InnerNode*>(inner)->children()[0];
  }
  return {node, ShapedMap::kCollisionDepth};
}

TEST(PersistentMapTest, EqualHashesShareACollisionNodeNewestFirst) {
  // All three keys hash to 1, so no depth can separate them and they end up in one list.
  ShapedMap map = ShapedMap::empty().set(1, 1).set(kTwin1, 2).set(kTwin2, 3);
  auto [node, depth] = chainEnd(map);
  ASSERT_EQ(depth, ShapedMap::kCollisionDepth);
  EXPECT_EQ(static_cast<const ShapedMap::CollisionNode*>(node)->count, 3u);
  EXPECT_EQ(keyOrder(map), (std::vector<uint64_t>{kTwin2, kTwin1, 1}));
  // Replacing a value moves that entry to the front.
  EXPECT_EQ(keyOrder(map.set(1, 9)), (std::vector<uint64_t>{1, kTwin2, kTwin1}));
  EXPECT_EQ(map.set(1, 9).size(), 3u);
  // Erasing from three leaves a collision node of two in stored order.
  EXPECT_EQ(keyOrder(map.erase(kTwin1)), (std::vector<uint64_t>{kTwin2, 1}));

  // Erasing one of two collision entries pulls the other up to the root,
  // which holds nothing else.
  ShapedMap pair = ShapedMap::empty().set(1, 1).set(kTwin1, 2);
  ShapedMap single = pair.erase(kTwin1);
  auto* root = static_cast<const ShapedMap::InnerNode*>(single.root());
  EXPECT_EQ(root->childMap, 0u);
  EXPECT_EQ(root->entryCount(), 1u);
  EXPECT_EQ(*single.find(1), 1u);
  EXPECT_EQ(single.find(kTwin1), nullptr);

  // With an entry of its own at depth 1 (hash 0x21 shares slot 1 at depth 0
  // with hash 1 and splits at depth 1), the survivor stops there.
  ShapedMap deep = pair.set(0x21, 3).erase(1);
  auto [head, headDepth] = chainEnd(deep);
  EXPECT_EQ(headDepth, 1u);
  // At depth 1, hash 1 takes slot 0 (1 >> 5) and 0x21 takes slot 1 (0x21 >> 5), so kTwin1 and 0x21
  // become neighbours here while the root keeps its one child.
  auto* inner = static_cast<const ShapedMap::InnerNode*>(head);
  EXPECT_EQ(inner->childMap, 0u);
  EXPECT_EQ(inner->entryCount(), 2u);
  EXPECT_EQ(*deep.find(kTwin1), 2u);
  EXPECT_EQ(*deep.find(0x21), 3u);
  EXPECT_EQ(deep.size(), 2u);
}

// Each depth uses five hash bits, so depths 0 to 11 consume 60 and depth 12 is left with bits
// 60-63. The two keys agree in the lower 60 bits, which forces twelve single-child nodes before
// they part.
TEST(PersistentMapTest, HashesDifferingInTopBitsSplitAtDepthTwelve) {
  const uint64_t low = 1;
  for (uint64_t top = 1; top < 16; ++top) {
    ShapedMap map = ShapedMap::empty().set(low, 1).set(low | (top << 60), 2);
    auto [node, depth] = chainEnd(map);
    ASSERT_EQ(depth, 12u);
    auto* inner = static_cast<const ShapedMap::InnerNode*>(node);
    EXPECT_EQ(inner->childMap, 0u);
    // The low key has slot 0 and the other has slot top; for top = 3 the bitmap is 1 + 8 = 9.
    EXPECT_EQ(inner->dataMap, (1u << 0) | (1u << top));
    EXPECT_EQ(inner->dataMap & 0xffff0000u, 0u) << "depth 12 sees only four hash bits";
    EXPECT_EQ(keyOrder(map), (std::vector<uint64_t>{low, low | (top << 60)}));
  }
}

TEST(PersistentMapTest, IterationOrderIgnoresInsertionOrder) {
  std::vector<uint16_t> keys(500);
  // The largest product is 499 * 131 = 65369, which fits uint16_t, so all 500 keys stay distinct.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint16_t>(i * 131);
  std::mt19937 rng(5);
  TalkTimeMap first = TalkTimeMap::empty();
  for (uint16_t k : keys) first = first.set(k, k);
  std::vector<uint64_t> order = keyOrder(first);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    // 9999 is not a multiple of 131, so it is an extra key. Inserting it first and erasing it last
    // shows that an erase leaves no trace in the order.
    TalkTimeMap other = TalkTimeMap::empty().set(9999, 0);
    for (uint16_t k : keys) other = other.set(k, k);
    other = other.erase(9999);
    EXPECT_EQ(keyOrder(other), order);
  }
}

TEST(PersistentMapTest, OldVersionsStayIntactAndBoxesAreReleased) {
  using BoxMap = PersistentMap<uint16_t, Box<std::string>>;
  Box<std::string> box = Atom<std::string>::makeBox("record");
  {
    BoxMap v1 = BoxMap::empty();
    for (uint16_t k = 0; k < 200; ++k) v1 = v1.set(k, box);
    // 200 map entries plus the local box. A higher count would mean that nodes of replaced
    // versions still hold copies.
    EXPECT_EQ(box.useCount(), 201);
    BoxMap v2 = v1.erase(5).set(300, box);
    BoxMap v3 = v2;
    // v3 starts as a copy of v2, so this set must not reach the record that v2 holds for key 6.
    v3 = v3.set(6, Atom<std::string>::makeBox("other"));
    EXPECT_EQ(**v1.find(5), "record");
    EXPECT_EQ(v2.find(5), nullptr);
    EXPECT_EQ(v1.find(300), nullptr);
    EXPECT_EQ(**v3.find(6), "other");
    EXPECT_EQ(**v2.find(6), "record");
    EXPECT_EQ(v1.size(), 200u);
    EXPECT_EQ(v2.size(), 200u);
    BoxMap moved = std::move(v1);
    // A moved-from map is a valid empty map on the shared node, not one with a null root.
    EXPECT_EQ(v1.size(), 0u);
    EXPECT_EQ(v1.root(), BoxMap::sharedEmptyNode());
    EXPECT_EQ(moved.size(), 200u);
  }
  // Every version ended with the block above, so only the local box still refers to the string.
  EXPECT_EQ(box.useCount(), 1);
}

}  // namespace

namespace {

TEST(PersistentMapTest, KeyHashIsFnv1aOverLittleEndianBytes) {
  // Published FNV-1a 64 vectors: "a" and "ab".
  EXPECT_EQ(FnvKeyHash<uint8_t>{}(0x61), 0xaf63dc4c8601ec8cull);
  // The low byte goes in first: 0x6261 is hashed as 0x61, 0x62, the text "ab"; the opposite byte
  // order would give the hash of "ba".
  EXPECT_EQ(FnvKeyHash<uint16_t>{}(0x6261), 0x089c4407b545986aull);
}

}  // namespace
