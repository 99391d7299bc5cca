#include "server/instance/start_failure_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// A loader that holds a failure back stays blocked until the host's start
// is out (then it reports) or the library stops (then it says nothing); a
// stop is final, whatever the host does after it.
TEST(StartFailureGate, HoldsTheFailureUntilOpenedOrDropped) {
  const struct {
    const char* name;
    void (*settle)(StartFailureGate&);
    bool reported;
  } cases[] = {
      {"opened", [](StartFailureGate& gate) { gate.open(); }, true},
      {"dropped", [](StartFailureGate& gate) { gate.drop(); }, false},
      {"dropped, then opened",
       [](StartFailureGate& gate) {
         gate.drop();
         gate.open();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFailureGate gate;
    std::atomic<bool> returned{false};
    std::future<bool> report = std::async(std::launch::async, [&] {
      const bool result = gate.waitForReport();
      returned = true;
      return result;
    });
    EXPECT_EQ(report.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(returned);
    c.settle(gate);
    EXPECT_EQ(report.get(), c.reported);
    EXPECT_EQ(gate.waitForReport(), c.reported) << "a later failure is treated alike";
  }
}

}  // namespace
