/*
 * The tests drive the limiter that decides whether an address may open another connection. The cap
 * is read from the instance properties in the singleton, and the server status comes from a
 * callback into the fixture's map. Callers ask first and then report each pending connection as
 * added or removed; asking alone does not change the count.
 */
#include "common/net/pending_connection_limiter.h"

#include <gtest/gtest.h>

#include <map>

#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"

namespace {
PeerEndpoint at(const char* address, uint16_t port) {
  return PeerEndpoint(boost::asio::ip::make_address(address), port);
}

class PendingConnectionLimiterTest : public ::testing::Test {
 protected:
  void setCap(uint64_t cap) {
    MultiPurposeSingleton::instance().instanceProperties().setVariableAsUInt64(
        instance_prop::serverinstance_pending_connections_per_ip, cap);
  }
  // The cap lives in the singleton, which outlasts the fixture, so it is put back to 0 (no limit)
  // for the tests that follow.
  void TearDown() override { setCap(0); }

  std::map<uint64_t, int32_t> status{{1, 2}, {2, 2}, {3, 3}, {4, 1}, {5, 4}};
  // The limiter holds a callback into the map above. Being declared after the map, it is destroyed
  // first, and a server missing from the map reports status 0.
  Pending_Connection_Limiter limiter{[this](uint64_t id) {
    const auto it = status.find(id);
    return it == status.end() ? 0 : it->second;
  }};
};

TEST_F(PendingConnectionLimiterTest, CapZeroAcceptsEverything) {
  setCap(0);
  for (int i = 0; i < 50; ++i) limiter.addPendingConnection(at("127.0.0.9", 1000));
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.9", 1000), 7, 1));
}

TEST_F(PendingConnectionLimiterTest, CapCountsEveryPortAndServerOfAnAddress) {
  setCap(2);
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.9", 1000), 7, 1));
  limiter.addPendingConnection(at("127.0.0.9", 1000));
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.9", 1001), 7, 2));
  limiter.addPendingConnection(at("127.0.0.9", 1001));
  // Two connections from different ports have filled the cap of 2, so a third port is refused, for
  // either server.
  EXPECT_FALSE(limiter.mayAcceptConnection(at("127.0.0.9", 1002), 7, 1));
  EXPECT_FALSE(limiter.mayAcceptConnection(at("127.0.0.9", 1002), 7, 2));
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.10", 1000), 7, 1));  // another address
  EXPECT_TRUE(limiter.mayAcceptConnection(at("::1", 1000), 7, 1));

  // Removing one takes the count from 2 to 1, which leaves room again.
  limiter.removePendingConnection(at("127.0.0.9", 1000));
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.9", 1002), 7, 1));
}

TEST_F(PendingConnectionLimiterTest, OnlyOnlineServersAcceptConnections) {
  // With the cap at 0, only the server status can cause a refusal.
  setCap(0);
  // 1 online, 3 online virtual, 4 booting, 5 shutting down, 9 absent (offline).
  const std::map<uint64_t, bool> expected{{1, true}, {3, false}, {4, false}, {5, false}, {9, false}};
  for (const auto& [server, accepted] : expected) {
    EXPECT_EQ(limiter.mayAcceptConnection(at("127.0.0.9", 1000), 7, server), accepted) << server;
  }
}

TEST_F(PendingConnectionLimiterTest, RemovingMoreThanAddedLeavesNoNegativeCount) {
  setCap(1);
  limiter.addPendingConnection(at("127.0.0.9", 1000));
  limiter.removePendingConnection(at("127.0.0.9", 1000));
  limiter.removePendingConnection(at("127.0.0.9", 1000));
  limiter.removePendingConnection(at("127.0.0.11", 1000));  // never added
  EXPECT_TRUE(limiter.mayAcceptConnection(at("127.0.0.9", 1000), 7, 1));
  // The count went 1, 0 and stayed 0 on the surplus removal. Had it dropped to -1, this add would
  // bring it to 0 and the check below would accept despite the cap of 1.
  limiter.addPendingConnection(at("127.0.0.9", 1000));
  EXPECT_FALSE(limiter.mayAcceptConnection(at("127.0.0.9", 1000), 7, 1));
}
}  // namespace
