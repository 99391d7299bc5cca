// The manager's tick runs the ban expiry of every online server with the
// core's own steps: an ended ban's row is gone once the first two seconds
// of ticks have passed.

#include <gtest/gtest.h>

#include <string>

#include "server/database/wrapper_support.h"
#include "server/manager/virtualservermanager_fixture.h"

namespace {

class TickBanExpiry : public vsmtest::ManagerTest {
 protected:
  // A manager with the core's steps instead of the recording ones.
  VirtualServerManager& buildWithCoreSteps() {
    VirtualServerManagerOptions options;
    options.workerThreads = 1;
    options.registerTick = false;
    options.fileTransfer = false;
    options.prunePause = [] {};
    ResultCode result = 99;
    manager = std::make_unique<VirtualServerManager>(&udp, KL3ServerCallbacks{}, nullptr, result, std::move(options));
    EXPECT_EQ(result, 0u);
    if (result == ERROR_ok) attachCommandDispatcher(*manager);
    return *manager;
  }
};

TEST_P(TickBanExpiry, AnEndedBanIsDeletedByTheTickOfAnOnlineServer) {
  if (!ready()) return;
  VirtualServerManager& m = buildWithCoreSteps();
  const uint64_t id = storeServer();
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_uid, ban_timestamp, ban_length) VALUES (5, " +
                 std::to_string(id) + ", 'ended=', 1000, 60);"),
            ERROR_ok);
  ASSERT_EQ(m.startServer(id, false), ERROR_ok);
  dbwrap::setUnixClock([] { return uint64_t{1060}; });
  const std::string stored = "SELECT ban_id FROM bans WHERE ban_id = 5;";

  m.onTimer(1900);
  EXPECT_EQ(rows(stored).size(), 1u);
  m.onTimer(2000);
  EXPECT_TRUE(rows(stored).empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TickBanExpiry, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
