// The nested byte budgets of file transfers and their rate rings.

#include <gtest/gtest.h>

#include <cmath>

#include "common/filetransfer/bandwidth_limit.h"
#include "common/filetransfer/bandwidth_stats.h"

namespace bandwidth {
namespace {

// Checks how byte budgets are shared out per tick and how amounts become rates. A request starts
// at a leaf and goes up through its parents, each of which may lower it; the Pair is changed in
// place, so the caller reads the grant from what it passed in. A tick of the root adds a sixteenth
// of the limit per second to its budget and opens new windows below it. The two elements of a Pair
// are limited independently. The statistics get their time as an argument in nanoseconds, so no
// test has to wait.
constexpr int64_t kSecond = 1000000000;

// A limit of 5760 is 360 bytes per tick (5760 / 16). Smaller limits, 0 included, are raised to it
// in both directions, so 0 does not mean blocked.
TEST(BandwidthLimit, SetLimitStoresAtLeastTheMinimum) {
  const struct {
    uint64_t given;
    uint64_t stored;
  } cases[] = {{0, 5760}, {5759, 5760}, {5760, 5760}, {16000, 16000}, {kUnlimited, kUnlimited}};
  for (const auto& c : cases) {
    Bandwidth_Limit_Leaf leaf;
    leaf.set_limit({c.given, c.given});
    EXPECT_EQ(leaf.limit()[0], c.stored) << c.given;
    EXPECT_EQ(leaf.limit()[1], c.stored) << c.given;
  }
}

// A tree of one root, one server node and one leaf, with a budget on the
// root after one tick.
struct Tree {
  // The tick is needed because a fresh root grants nothing.
  Tree() {
    node.set_parent(&root);
    leaf.set_parent(&node);
    root.tick();
  }
  // Unlinks from the bottom up while every parent still exists.
  ~Tree() {
    leaf.set_parent(nullptr);
    node.set_parent(nullptr);
  }
  Bandwidth_Limit_Root root;
  Bandwidth_Limit_Node node;
  Bandwidth_Limit_Leaf leaf;
};

TEST(BandwidthLimit, LeafGrantsByItsRemainingBudget) {
  // A limit of 16 * 1300 gives the leaf 1300 bytes per tick; after a first
  // grant of 1000, 300 remain.
  const struct {
    // With 300 left, 200 and 300 are granted whole, but 359 gets nothing instead of the remaining
    // 300.
    uint64_t wanted;
    uint64_t granted;
  } cases[] = {{1000, 0}, {200, 200}, {300, 300}, {359, 0}};
  for (const auto& c : cases) {
    Tree tree;
    tree.leaf.set_limit({16 * 1300, kUnlimited});
    Pair first{1000, 0};
    tree.leaf.request(first);
    ASSERT_EQ(first[0], 1000u);
    Pair second{c.wanted, 0};
    tree.leaf.request(second);
    EXPECT_EQ(second[0], c.granted) << c.wanted;
  }
}

TEST(BandwidthLimit, ARefusedRequestAsksNobodyAndCountsNothing) {
  Tree tree;
  tree.leaf.set_limit({16 * 300, 16 * 300});  // stored as 5760: 360 per tick
  Pair take{360, 0};
  tree.leaf.request(take);
  ASSERT_EQ(take[0], 360u);
  const Pair rootBudget = tree.root.budget();
  Pair more{1000, 1000};
  tree.leaf.request(more);
  // The first direction is used up and gets 0, while the untouched second one still gets its full
  // 360 of the 1000 wanted.
  EXPECT_EQ(more, (Pair{0, 360}));
  EXPECT_EQ(tree.root.budget()[0], rootBudget[0]);
  // Still the 360 of the first request: the refused part never reached the node.
  EXPECT_EQ(tree.node.used()[0], 360u);
}

TEST(BandwidthLimit, ParentsLowerTheLeafsGrant) {
  Tree tree;
  // The node's window is 80000 / 16 = 5000 bytes per tick, less than the 16384 wanted.
  tree.node.set_limit({16 * 5000, kUnlimited});
  Pair amount{16384, 0};
  tree.leaf.request(amount);
  EXPECT_EQ(amount[0], 5000u) << "the node's window";

  Bandwidth_Limit_Root root;  // fresh: nothing before the first tick
  Bandwidth_Limit_Leaf leaf;
  leaf.set_parent(&root);
  Pair none{100, 100};
  leaf.request(none);
  EXPECT_EQ(none, (Pair{0, 0}));
  leaf.set_parent(nullptr);
}

TEST(BandwidthLimit, RootBudgetFillsUpToOneSecondAndFollowsALoweredLimit) {
  Bandwidth_Limit_Root root;
  root.set_limit({16000, 16000});
  root.tick();
  EXPECT_EQ(root.budget()[0], 1000u);
  // Forty more ticks of 1000 would make 41000, but the budget stops at 16000.
  for (int i = 0; i < 40; ++i) root.tick();
  EXPECT_EQ(root.budget()[0], 16000u) << "capped at the capacity";
  root.set_limit({6400, 6400});
  EXPECT_EQ(root.budget()[0], 16000u) << "clipped only at the next tick";
  root.tick();
  EXPECT_EQ(root.budget()[0], 6400u);
}

TEST(BandwidthLimit, ServerLimitOf5760MovesAtMost360BytesPerTick) {
  Tree tree;
  tree.node.set_limit({5760, 5760});
  uint64_t moved = 0;
  // The window counts per tick and not per request, so ten requests together get no more than one
  // could.
  for (int i = 0; i < 10; ++i) {
    Pair amount{16384, 0};
    tree.leaf.request(amount);
    moved += amount[0];
  }
  EXPECT_EQ(moved, 360u);
  // Only the root is ticked, yet the node's window opens again.
  tree.root.tick();
  Pair next{16384, 0};
  tree.leaf.request(next);
  EXPECT_EQ(next[0], 360u) << "a new window after the tick";
}

// Before a window has filled, its rate is the total over the elapsed time: 1000 / 2 s = 500 sent
// and 500 / 2 s = 250 received. With no time elapsed the average is NaN, which a caller has to
// expect.
TEST(BandwidthStats, EarlyRatesAreTheAverageAndZeroTimeIsNaN) {
  BandwidthStats stats;
  stats.init(0);
  BandwidthRates atStart = stats.compute(0);
  EXPECT_TRUE(std::isnan(atStart.averageRateSent));
  stats.add(kSecond / 2, {1000, 500});
  const BandwidthRates rates = stats.compute(2 * kSecond);
  EXPECT_DOUBLE_EQ(rates.averageRateSent, 500.0);
  EXPECT_DOUBLE_EQ(rates.shortRateSent, 500.0);
  EXPECT_DOUBLE_EQ(rates.longRateReceived, 250.0);
  EXPECT_EQ(rates.totalSent, 1000u);
  EXPECT_EQ(rates.runTimeSeconds, 2u);
}

TEST(BandwidthStats, WindowsAndALongQuietGap) {
  BandwidthStats stats;
  stats.init(0);
  for (int s = 0; s < 10; ++s) stats.add(s * kSecond, {100, 0});
  const BandwidthRates busy = stats.compute(10 * kSecond);
  EXPECT_DOUBLE_EQ(busy.shortRateSent, 100.0);
  // The long rate divides by 11 seconds, one more than the 10 that have elapsed.
  EXPECT_DOUBLE_EQ(busy.longRateSent, 1000.0 / 11.0);
  const BandwidthRates quiet = stats.compute(110 * kSecond);
  EXPECT_DOUBLE_EQ(quiet.shortRateSent, 0.0);
  EXPECT_DOUBLE_EQ(quiet.longRateSent, 0.0);
  EXPECT_EQ(quiet.totalSent, 1000u);
}

// Amounts travel up only: the client's ring holds 700 + 300 = 1000, but the transfer below it
// keeps its own 700.
TEST(BandwidthStats, AmountsReachEveryRingUpTheChain) {
  BandwidthStats instance, server, client, transfer;
  for (BandwidthStats* ring : {&instance, &server, &client, &transfer}) ring->init(0);
  server.setParent(&instance);
  client.setParent(&server);
  transfer.setParent(&client);
  transfer.add(kSecond, {0, 700});
  client.add(kSecond, {0, 300});
  EXPECT_EQ(transfer.compute(kSecond).totalReceived, 700u);
  EXPECT_EQ(client.compute(kSecond).totalReceived, 1000u);
  EXPECT_EQ(instance.compute(kSecond).totalReceived, 1000u);
}

}  // namespace
}  // namespace bandwidth
