// Leaving: the leave line the others and the client itself get, empty
// temporary channels deleted at once or after their delay, and forced
// silence following the number of clients in a channel.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/channels/channel_operations.h"

namespace admission_test {
namespace {

// Joins voice clients to a server that runs on a test clock, takes them out through
// clientDisconnect and checks what is left behind: the lines other clients receive, the temporary
// channels in the tree and the forced silence flag. Tests move time themselves by writing
// steadyMs, in milliseconds, while channel delays are given in seconds. The helpers here take the
// ServerLock for their own tree access and release it on return, so a test can call them one after
// another without holding it.
class LeaveTest : public AdmissionOnTestClock {
 protected:
  LeaveTest() : AdmissionOnTestClock(5000000) {}

  // A temporary top-level channel with the delete delay, holding `client`.
  uint64_t temporaryChannelWith(ProtocolClient& client, int32_t delaySeconds) {
    // The callback runs with the id of the new channel, which makes each name unique within the
    // server.
    const uint64_t id = addChannel(0, [&](Variables& properties, uint64_t newId) {
      properties.setTextVariable(channel_prop::channel_name, "temp" + std::to_string(newId));
      properties.setVariableAsInt(channel_prop::channel_delete_delay, delaySeconds);
    });
    VirtualServerBase::ServerLock lock(*server);
    // The move gives the channel its client, so the channel becomes empty only when that client
    // leaves.
    EXPECT_EQ(server->chanClients()->moveClient(client.clientId(), id), ERROR_ok);
    return id;
  }
  bool channelExists(uint64_t id) {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getChannel(id) != nullptr;
  }
  ResultCode leave(uint16_t reasonId, const std::string& fields, ProtocolClient& client, bool skipSelf) {
    VirtualServerBase::ServerLock lock(*server);
    return server->admission().clientDisconnect(reasonId, fields, client.clientId(), {.skipSelf = skipSelf});
  }
};

TEST_P(LeaveTest, ReasonZeroLeaveLineCarriesOnlyTheChannelsAndTheClient) {
  if (!ready()) return;
  startServer();
  ProtocolClient& a = newClient("127.0.0.2");
  ASSERT_EQ(join(a, "alice").rfind("initserver", 0), 0u);
  ProtocolClient& b = newClient("127.0.0.3");
  ASSERT_EQ(join(b, "bob").rfind("initserver", 0), 0u);
  ASSERT_TRUE(b.waitForCommand("channellistfinished").has_value());
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    channelId = server->chanClients()->getDefaultChannelID();
  }
  // The reason text is passed in on purpose: with reason 0 neither it nor a reason id may show up
  // in the line.
  ASSERT_EQ(leave(0, "reasonmsg=bye", b, false), ERROR_ok);
  const std::string expected =
      "notifyclientleftview cfid=" + std::to_string(channelId) + " ctid=0 clid=" + std::to_string(b.clientId());
  // The whole line is compared, so one additional field would fail the test. Both sides get the
  // same text, the leaver too because skipSelf is false.
  const auto seen = a.waitForCommand("notifyclientleftview");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, expected);
  const auto own = b.waitForCommand("notifyclientleftview");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, expected);
  EXPECT_EQ(treeClientCount(), 1u);
  // The first call already took b out of the tree, so its id is no longer known.
  EXPECT_EQ(leave(0, "", b, false), ERROR_invalid_clientid);
}

TEST_P(LeaveTest, EmptyTemporaryChannelsGoAtOnceOrAfterTheirDelay) {
  if (!ready()) return;
  startServer();
  ProtocolClient& a = newClient("127.0.0.2");
  ASSERT_EQ(join(a, "alice").rfind("initserver", 0), 0u);
  ProtocolClient& b = newClient("127.0.0.3");
  ASSERT_EQ(join(b, "bob").rfind("initserver", 0), 0u);
  const uint64_t immediate = temporaryChannelWith(a, 0);
  const uint64_t delayed = temporaryChannelWith(b, 30);

  // With a delay of 0 the channel is gone by the time clientDisconnect returns; no sweep or clock
  // step is needed.
  ASSERT_EQ(leave(3, "reasonmsg=connection\\slost", a, true), ERROR_ok);
  EXPECT_FALSE(channelExists(immediate));

  ASSERT_EQ(leave(3, "reasonmsg=connection\\slost", b, true), ERROR_ok);
  EXPECT_TRUE(channelExists(delayed));
  // The delay of 30 s is 30000 ms, counted from b's leaving. At 29999 ms the call still answers
  // ERROR_ok but keeps the channel, so the result code alone doesn't tell whether it was deleted.
  // One more millisecond reaches the delay exactly, and that is enough.
  steadyMs += 29999;
  ASSERT_EQ(server->channels().removeEmptyChannel(delayed), ERROR_ok);
  EXPECT_TRUE(channelExists(delayed));
  steadyMs += 1;
  ASSERT_EQ(server->channels().removeEmptyChannel(delayed), ERROR_ok);
  EXPECT_FALSE(channelExists(delayed));
  EXPECT_EQ(server->channels().removeEmptyChannel(delayed), ERROR_invalid_channelid);
}

TEST_P(LeaveTest, TheTickSweepDeletesExpiredChannelsFiftyAtATime) {
  if (!ready()) return;
  startServer();
  std::set<uint64_t> temporary;
  {
    VirtualServerBase::ServerLock lock(*server);
    // No client ever enters these channels, so their delay counts from their creation, and the
    // clock stands still throughout the loop.
    for (int i = 0; i < 60; ++i) {
      uint64_t id = 0;
      ASSERT_EQ(server->storeNewChannel(0, id), ERROR_ok);
      Variables properties(channelPropertyPrototype());
      properties.setTextVariable(channel_prop::channel_name, "sweep" + std::to_string(id));
      properties.setVariableAsInt(channel_prop::channel_delete_delay, 30);
      ASSERT_EQ(server->chanClients()->createChannel(id, 0, properties).error, ERROR_ok);
      temporary.insert(id);
    }
  }
  // The sweep walks the waiting channels in the tree's own order.
  std::vector<uint64_t> order;
  {
    VirtualServerBase::ServerLock lock(*server);
    for (Channel* channel : server->chanClients()->m_emptyDelayedChannels) order.push_back(channel->getChannelID());
  }
  // One pass looks at 50 channels, so there must be more than that for a second pass to have work.
  // It also keeps order[i] in range for temporaryAmong(0, 50).
  ASSERT_GT(order.size(), 50u);
  auto temporaryLeft = [&] {
    std::set<uint64_t> left;
    for (uint64_t id : temporary)
      if (channelExists(id)) left.insert(id);
    return left;
  };
  // The range excludes `to`. Waiting channels that this test did not create are skipped, since the
  // sweep's order may hold those as well.
  auto temporaryAmong = [&](size_t from, size_t to) {
    std::set<uint64_t> ids;
    for (size_t i = from; i < to; ++i)
      if (temporary.count(order[i])) ids.insert(order[i]);
    return ids;
  };

  const uint64_t created = steadyMs;
  // Although nothing is deleted, this pass moves the sweep's position on to index 50. With just
  // the 60 channels waiting, the next pass deletes the 10 at indexes 50 to 59, and the third wraps
  // round and deletes the first 50.
  server->channels().removeExpiredEmptyChannels(created + 29999);  // looks at the first 50, none due yet
  EXPECT_EQ(temporaryLeft(), temporary);
  steadyMs = created + 30000;
  server->channels().removeExpiredEmptyChannels(steadyMs);  // goes on with the rest
  EXPECT_EQ(temporaryLeft(), temporaryAmong(0, 50));
  server->channels().removeExpiredEmptyChannels(steadyMs);  // starts over at the first
  EXPECT_TRUE(temporaryLeft().empty());
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_NE(server->chanClients()->getChannel(server->chanClients()->getDefaultChannelID()), nullptr);
  }
}

TEST_P(LeaveTest, ForcedSilenceFollowsTheClientCount) {
  if (!ready()) return;
  startServer([](Variables& p) {
    // With a limit of 2, one client leaves the channel open, the second turns silence on, and
    // going back to one turns it off.
    p.setVariableAsUInt(server_prop::virtualserver_min_clients_in_channel_before_forced_silence, 2);
  });
  uint64_t channelId = 0;
  // Besides reading the flag, this stores the default channel's id in channelId, which the
  // expected prefix below needs; it has to run before that.
  auto silenced = [&] {
    VirtualServerBase::ServerLock lock(*server);
    channelId = server->chanClients()->getDefaultChannelID();
    return server->chanClients()->getChannel(channelId)->getVariableAsBool(channel_prop::channel_forced_silence);
  };
  ProtocolClient& a = newClient("127.0.0.2");
  ASSERT_EQ(join(a, "alice").rfind("initserver", 0), 0u);
  EXPECT_FALSE(silenced());
  // The second join reaches the count.
  ProtocolClient& b = newClient("127.0.0.3");
  ASSERT_EQ(join(b, "bob").rfind("initserver", 0), 0u);
  EXPECT_TRUE(silenced());
  ASSERT_EQ(leave(8, "reasonmsg=bye", b, false), ERROR_ok);
  EXPECT_FALSE(silenced());
  // The server itself appears as the invoker, with id 0. Client a stays in the channel throughout,
  // so it receives both the edit that sets the flag and the one that clears it.
  const std::string prefix =
      "notifychanneledited cid=" + std::to_string(channelId) + " reasonid=10 invokerid=0 invokername=Server ";
  EXPECT_TRUE(a.waitForCommand(prefix + "channel_forced_silence=1").has_value());
  EXPECT_TRUE(a.waitForCommand(prefix + "channel_forced_silence=0").has_value());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LeaveTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
}  // namespace admission_test
