// The process-wide server status table and its waits. Ids are unique per test
// because the table is shared by the whole test binary.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/host/server_status.h"

TEST(ServerStatus, TextsOfEveryCode) {
  const struct {
    int32_t status;
    const char* text;
  } cases[] = {{0, "offline"},    {1, "shutting down"},  {2, "online"},  {3, "online virtual"},
               {4, "booting up"}, {5, "deploy running"}, {7, "invalid"}, {-1, "invalid"}};
  const uint64_t id = 710001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status == 0) {
      removeServerStatus(id);
    } else {
      setServerStatus(id, c.status);
    }
    EXPECT_EQ(getServerStatus(id), c.status);
    EXPECT_EQ(getServerStatusText(id), c.text);
  }
  removeServerStatus(id);
}

TEST(ServerStatus, ZeroTimeOutLooksOnce) {
  const uint64_t id = 710002;
  EXPECT_TRUE(waitServerStatusRemoved(id, 0));
  EXPECT_TRUE(waitServerStatusRemovedOrDeploy(id, -5));
  setServerStatus(id, SERVER_STATUS_SHUTTING_DOWN);
  EXPECT_FALSE(waitServerStatusRemoved(id, 0));
  EXPECT_FALSE(waitServerStatusRemovedOrDeploy(id, 0));
  setServerStatus(id, SERVER_STATUS_DEPLOY_RUNNING);
  EXPECT_FALSE(waitServerStatusRemoved(id, 0));
  EXPECT_TRUE(waitServerStatusRemovedOrDeploy(id, 0));
  removeServerStatus(id);
}

TEST(ServerStatus, WaitsEndWhenAnotherThreadRemovesOrDeploys) {
  const uint64_t id = 710003;
  for (bool deploy : {false, true}) {
    SCOPED_TRACE(deploy);
    setServerStatus(id, SERVER_STATUS_SHUTTING_DOWN);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (deploy) {
        setServerStatus(id, SERVER_STATUS_DEPLOY_RUNNING);
      } else {
        removeServerStatus(id);
      }
    });
    // A generous time-out: the wait must end on the change, not on the time.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(deploy ? waitServerStatusRemovedOrDeploy(id, 20000) : waitServerStatusRemoved(id, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    stopper.join();
    removeServerStatus(id);
  }
}

TEST(ServerStatus, TableEmptyWaitReturnsOnceTheLastEntryGoes) {
  // Other tests of this binary leave no entries behind, so the table drains.
  const uint64_t id = 710004;
  setServerStatus(id, SERVER_STATUS_ONLINE);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    removeServerStatus(id);
  });
  waitServerStatusTableEmpty();
  EXPECT_EQ(getServerStatus(id), 0);
  stopper.join();
}
