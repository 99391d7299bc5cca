// The reaper's three slots: a connection goes on its second or third round.

#include <gtest/gtest.h>

#include <vector>

#include "kldns/connection_reaper.h"

namespace {

TEST(KldnsConnectionReaper, AConnectionIsReapedOnItsThirdRoundUnlessForgotten) {
  kldns::ConnectionReaper<int> reaper;
  reaper.admit(1);                        // before round 1
  EXPECT_TRUE(reaper.advance().empty());  // round 1
  const auto slotOf2 = reaper.admit(2);   // between rounds 1 and 2
  reaper.admit(3);
  EXPECT_TRUE(reaper.advance().empty());             // round 2
  EXPECT_EQ(reaper.advance(), std::vector<int>{1});  // round 3
  reaper.forget(2, slotOf2);
  EXPECT_EQ(reaper.advance(), std::vector<int>{3});  // round 4
  EXPECT_TRUE(reaper.advance().empty());
  EXPECT_TRUE(reaper.advance().empty());
}

}  // namespace
