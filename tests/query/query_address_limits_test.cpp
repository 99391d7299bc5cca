#include "query/query_address_limits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using boost::asio::ip::make_address;

class AddressLimitsTest : public ::testing::Test {
 protected:
  void advanceSeconds(double s) { now += static_cast<int64_t>(s * 1e9); }

  int64_t now = 1'000'000'000;
  QueryAddressLimits limits{[this] { return now; }};
  Query_Flood_Settings settings;  // 10 commands per 3 s, 600 s ban
  const boost::asio::ip::address peer = make_address("127.0.0.3");
};

TEST_F(AddressLimitsTest, TenChargesThenWaitsThenTheBan) {
  for (int i = 0; i < 10; ++i) {
    auto [wait, tokens] = limits.floodCheck(peer, settings);
    EXPECT_LE(wait, 0);
    EXPECT_DOUBLE_EQ(tokens, 9 - i);
  }
  auto [wait1, tokens1] = limits.floodCheck(peer, settings);
  EXPECT_EQ(wait1, 1);
  EXPECT_DOUBLE_EQ(tokens1, -1);
  auto [wait2, tokens2] = limits.floodCheck(peer, settings);
  EXPECT_EQ(wait2, 1);
  EXPECT_DOUBLE_EQ(tokens2, -2);
  // Third debt in a row: the full ban time's worth of debt.
  auto [wait3, tokens3] = limits.floodCheck(peer, settings);
  EXPECT_GE(wait3, 600);
  EXPECT_LE(wait3, 601);
  EXPECT_DOUBLE_EQ(tokens3, -2000);
}

// The check of an HTTP request's head asks for the wait without charging:
// the debt neither grows nor earns a strike.
TEST_F(AddressLimitsTest, AWaitAskedWithoutChargeLeavesTheDebtAsItIs) {
  for (int i = 0; i < 11; ++i) limits.floodCheck(peer, settings);  // tokens -1
  for (int i = 0; i < 5; ++i) {
    auto [wait, tokens] = limits.floodWait(peer, settings);
    EXPECT_EQ(wait, 1);
    EXPECT_DOUBLE_EQ(tokens, -1);
  }
  advanceSeconds(0.3);  // +1 token
  auto [wait, tokens] = limits.floodWait(peer, settings);
  EXPECT_LE(wait, 0);
  EXPECT_NEAR(tokens, 0, 1e-9);
  EXPECT_EQ(limits.floodWait(make_address("127.0.0.4"), settings), (std::pair<int64_t, double>{0, 10}));
  EXPECT_EQ(limits.bucketCount(), 1u);
}

TEST_F(AddressLimitsTest, RefillsAtTheRateAndStrikesFade) {
  for (int i = 0; i < 11; ++i) limits.floodCheck(peer, settings);  // one strike, tokens -1
  advanceSeconds(1.2);                                             // +4 tokens, strike gone
  Query_Flood_State s = limits.charge(peer, -1, settings);
  EXPECT_NEAR(s.tokens, 2.0, 1e-9);
  EXPECT_DOUBLE_EQ(s.strikes, 0);
  advanceSeconds(100);
  EXPECT_DOUBLE_EQ(limits.charge(peer, 0, settings).tokens, 10);  // capped at the allowance
  // Two strikes that fade before a third do not ban.
  for (int round = 0; round < 3; ++round) {
    advanceSeconds(100);
    for (int i = 0; i < 11; ++i) limits.floodCheck(peer, settings);
    EXPECT_GT(limits.charge(peer, 0, settings).tokens, -10);
  }
}

TEST_F(AddressLimitsTest, FloodTimeZeroDoesNotDivideByZero) {
  settings.timeSeconds = 0;
  for (int i = 0; i < 12; ++i) {
    auto [wait, tokens] = limits.floodCheck(peer, settings);
    EXPECT_FALSE(std::isnan(tokens));
    EXPECT_GE(wait, 0);
  }
  settings = {0, 3, 600};
  auto [wait, tokens] = limits.floodCheck(make_address("127.0.0.9"), settings);
  EXPECT_EQ(wait, 600);
}

TEST_F(AddressLimitsTest, PruneDropsOnlyFullBucketsWithoutStrikes) {
  const auto idle = make_address("::1");
  limits.floodCheck(idle, settings);
  for (int i = 0; i < 11; ++i) limits.floodCheck(peer, settings);
  EXPECT_EQ(limits.bucketCount(), 2u);
  advanceSeconds(0.1);
  limits.prune(settings);
  EXPECT_EQ(limits.bucketCount(), 2u);  // both still below the allowance
  advanceSeconds(5);
  limits.prune(settings);
  EXPECT_EQ(limits.bucketCount(), 0u);
}

TEST_F(AddressLimitsTest, ConnectionCountsPerAddress) {
  struct Case {
    int64_t limit;
    bool allowListed;
    int admitted;  // of 8 attempts
  };
  const Case cases[] = {{5, false, 5}, {0, false, 8}, {-1, false, 8}, {5, true, 8}, {1, false, 1}};
  for (const Case& c : cases) {
    QueryAddressLimits fresh([this] { return now; });
    int admitted = 0;
    for (int i = 0; i < 8; ++i) admitted += fresh.addConnection(peer, c.limit, c.allowListed);
    EXPECT_EQ(admitted, c.admitted) << c.limit << " " << c.allowListed;
    EXPECT_EQ(fresh.connectionCount(peer), c.admitted);
    for (int i = 0; i < c.admitted; ++i) fresh.releaseConnection(peer);
    EXPECT_EQ(fresh.connectionCount(peer), 0);
    fresh.releaseConnection(peer);  // a release without an entry is ignored
    EXPECT_EQ(fresh.connectionCount(peer), 0);
  }
  // IPv6 scope ids are part of the address.
  const auto scoped1 = make_address("fe80::1%1");
  const auto scoped2 = make_address("fe80::1%2");
  EXPECT_TRUE(limits.addConnection(scoped1, 1, false));
  EXPECT_TRUE(limits.addConnection(scoped2, 1, false));
  EXPECT_FALSE(limits.addConnection(scoped1, 1, false));
}

}  // namespace
