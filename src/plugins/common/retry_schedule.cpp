/*
 * Runs an attempt on a fixed grid of due times counted from the start, sleeping on the given clock
 * between tries and checking the budget after each failure.
 */
#include "plugins/common/retry_schedule.h"

#include <chrono>
#include <thread>

namespace kl3plugin {
namespace {

class SteadyRetryClock : public RetryClock {
 public:
  int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntilNs(int64_t timeNs) override {
    const int64_t now = nowNs();
    if (timeNs > now) std::this_thread::sleep_for(std::chrono::nanoseconds(timeNs - now));
  }
};

}  // namespace

RetryClock& steadyRetryClock() {
  static SteadyRetryClock clock;
  return clock;
}

bool retryEvery(RetryClock& clock, int64_t intervalNs, int64_t budgetNs, const std::function<bool()>& attempt) {
  const int64_t start = clock.nowNs();
  const int64_t deadline = start + budgetNs;
  int64_t due = start;
  for (;;) {
    clock.sleepUntilNs(due);
    if (attempt()) return true;
    if (clock.nowNs() >= deadline) return false;
    // Steps from the last due time, not from now: with an interval of 100, an attempt lasting from
    // 0 to 130 is followed at once by the next, and a quick failure of that one by a try at 200.
    due += intervalNs;
  }
}

}  // namespace kl3plugin
