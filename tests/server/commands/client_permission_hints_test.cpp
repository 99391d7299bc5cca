// The move and unsubscribe wrappers keep observers' hint records in step
// with what they see; the core operations are doubles that count calls.

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/variables/client_properties.h"
#include "server/commands/client_permission_hints.h"
#include "server/virtualserver_fixture.h"

namespace {

class ClientPermissionHints : public vstest::VirtualServerDatabase {
 protected:
  std::vector<StartChannel> startChannels() override { return {{&first}, {&second}}; }

  // A client of the tree in the channel, subscribed to it, told the hints
  // of every client already there.
  uint16_t join(uint64_t channelId, const std::string& name) {
    return vstest::joinTreeClient(*server, channelId, name, nullptr);
  }
  void tell(uint16_t observer, std::initializer_list<uint16_t> seen) {
    VirtualServerBase::ServerLock lock(*server);
    for (uint16_t id : seen) server->chanClients()->getClient(observer)->m_clientPermHints.set(id, 1);
  }
  std::set<uint16_t> hintsOf(uint16_t observer) {
    VirtualServerBase::ServerLock lock(*server);
    std::set<uint16_t> ids;
    server->chanClients()->getClient(observer)->m_clientPermHints.forEach(
        [&ids](uint16_t id, uint32_t) { ids.insert(id); });
    return ids;
  }
  // A core operation that only counts its calls and answers `code`.
  CoreOperation core(uint32_t code) {
    return [this, code] {
      ++coreCalls;
      return code;
    };
  }

  uint64_t first = 0;
  uint64_t second = 0;
  int coreCalls = 0;
};

TEST_P(ClientPermissionHints, AMoveIsForgottenByThoseWhoDoNotSeeTheTarget) {
  const uint16_t mover = join(first, "mover");
  const uint16_t near = join(first, "near");
  const uint16_t far = join(second, "far");
  tell(near, {mover, far});
  tell(far, {mover, near});

  EXPECT_EQ(clientMoveKeepingHints(*server, {mover}, second, core(ERROR_ok)), ERROR_ok);
  EXPECT_EQ(coreCalls, 1);
  EXPECT_EQ(hintsOf(near), (std::set<uint16_t>{far}));         // can't see the target
  EXPECT_EQ(hintsOf(far), (std::set<uint16_t>{mover, near}));  // sees it

  // The core's answer is passed on; a missing target wins after the core ran.
  EXPECT_EQ(clientMoveKeepingHints(*server, {near}, second, core(ERROR_client_is_flooding)), ERROR_client_is_flooding);
  EXPECT_EQ(clientMoveKeepingHints(*server, {far}, 999999, core(ERROR_ok)), ERROR_invalid_channelid);
  EXPECT_EQ(coreCalls, 3);
  EXPECT_EQ(hintsOf(far), (std::set<uint16_t>{mover, near}));
}

TEST_P(ClientPermissionHints, AnUnsubscribeForgetsTheClientsOfThoseChannels) {
  const uint16_t a = join(first, "a");
  const uint16_t b = join(first, "b");
  const uint16_t watcher = join(second, "watcher");
  const uint16_t other = join(second, "other");
  tell(watcher, {a, b, other});

  EXPECT_EQ(channelUnsubscribeKeepingHints(*server, watcher, {first, 999999}, core(ERROR_ok)), ERROR_ok);
  EXPECT_EQ(hintsOf(watcher), (std::set<uint16_t>{other}));
  EXPECT_EQ(channelUnsubscribeKeepingHints(*server, 4321, {first}, core(ERROR_ok)), ERROR_invalid_clientid);
  EXPECT_EQ(coreCalls, 2);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ClientPermissionHints, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
