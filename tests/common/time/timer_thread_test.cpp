/*
 * Drives TimerThread mostly by hand: runPass takes the time as an argument, so scheduling is
 * tested without a thread or any waiting. CountingTimer records the time each callback gets, and
 * passesThatFired turns those times back into pass numbers. Several tests add, remove or delete
 * timers from inside a callback, while the walk is under way. The static addTimer, removeTimer and
 * shutdown are used only where a real timer thread or its absence matters.
 */
#include "common/time/timer_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

#include "support/stderr_sink.h"

namespace {

// Far from 0, like a real monotonic clock, so a fresh timer is due at once.
constexpr uint64_t kStart = 1'000'000;

class CountingTimer : public PeriodicTimedTimer {
 public:
  explicit CountingTimer(int32_t intervalMs, std::function<void(CountingTimer&)> action = {})
      : PeriodicTimedTimer(intervalMs, "test"), action(std::move(action)) {}
  void onTimer(uint64_t nowMs) override {
    // Recorded before the action runs, because the action may delete this timer and no member may
    // be touched after that.
    fired.push_back(nowMs);
    if (action) action(*this);
  }
  std::vector<uint64_t> fired;
  std::function<void(CountingTimer&)> action;
};

// Pass i of a run happens at kStart + 100 * i.
std::vector<int> passesThatFired(const CountingTimer& timer) {
  std::vector<int> passes;
  // Unsigned subtraction, so this only suits times at or after kStart.
  for (uint64_t now : timer.fired) passes.push_back(static_cast<int>((now - kStart) / 100));
  return passes;
}

void runPasses(TimerThread& timers, int from, int to) {
  // `to` is exclusive, so runPasses(0, 1) followed by runPasses(1, 5) leaves no gap and repeats no
  // pass.
  for (int i = from; i < to; ++i) timers.runPass(kStart + 100 * static_cast<uint64_t>(i));
}

}  // namespace

TEST(TimerPass, FiresOnWholePassesOnlyOncePerPass) {
  struct Case {
    int32_t intervalMs;
    std::vector<int> passes;
  };
  // Passes are 100 ms apart. With 250, pass 2 comes 200 ms after the first firing and is too
  // early, pass 3 comes after 300 ms and fires, and counting restarts there, so the next is pass
  // 6.
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4, 5, 6}}, {100, {0, 1, 2, 3, 4, 5, 6}},
      {250, {0, 3, 6}},  // rounded up to whole passes, never caught up
      {300, {0, 3, 6}},           {1000, {0}},
  };
  for (const Case& c : cases) {
    TimerThread timers;
    CountingTimer timer(c.intervalMs);
    timers.add(&timer);
    runPasses(timers, 0, 7);
    EXPECT_EQ(passesThatFired(timer), c.passes) << c.intervalMs;
    timers.remove(&timer);
  }
}

TEST(TimerPass, DisabledTimerStaysRegisteredAndFiresOnceEnabledAndDue) {
  TimerThread timers;
  CountingTimer timer(250);
  timers.add(&timer);
  runPasses(timers, 0, 1);
  timer.setDisabled(true);
  runPasses(timers, 1, 5);
  timer.setDisabled(false);
  runPasses(timers, 5, 6);
  // While disabled it misses pass 3, where it was due. Pass 5 is 500 ms after pass 0, so it fires
  // at once, and only once.
  EXPECT_EQ(passesThatFired(timer), (std::vector<int>{0, 5}));
  timers.remove(&timer);
}

TEST(TimerPass, ClockGoingBackFiresOnceAndRestartsFromThere) {
  TimerThread timers;
  CountingTimer timer(250);
  timers.add(&timer);
  for (uint64_t now : {kStart, kStart - 50, kStart, kStart + 200}) timers.runPass(now);
  // The second time lies before the last firing, so it counts as elapsed and becomes the new
  // start. From there kStart is only 50 ms on, while kStart + 200 is exactly 250 ms on.
  EXPECT_EQ(timer.fired, (std::vector<uint64_t>{kStart, kStart - 50, kStart + 200}));
  timers.remove(&timer);
}

TEST(TimerPass, EveryCallbackOfAPassSeesTheSameNow) {
  TimerThread timers;
  CountingTimer a(100), b(100);
  timers.add(&a);
  timers.add(&b);
  timers.runPass(kStart + 7);
  EXPECT_EQ(a.fired, b.fired);
  EXPECT_EQ(a.fired, (std::vector<uint64_t>{kStart + 7}));
  timers.remove(&a);
  timers.remove(&b);
}

// Heap timers sorted by address, which is the order a pass walks them in.
std::vector<CountingTimer*> timersInWalkOrder(int count) {
  std::vector<CountingTimer*> timers;
  // The caller owns these timers and deletes each one only after it has been removed from the
  // TimerThread.
  for (int i = 0; i < count; ++i) timers.push_back(new CountingTimer(100));
  std::sort(timers.begin(), timers.end());
  return timers;
}

TEST(TimerPass, CallbackThatDestroysItsOwnTimerKeepsTheWalk) {
  TimerThread timers;
  std::vector<CountingTimer*> all = timersInWalkOrder(5);
  // The middle one of five, so the walk has timers both behind and ahead of it when the entry
  // vanishes.
  all[2]->action = [&timers](CountingTimer& me) {
    timers.remove(&me);
    delete &me;
  };
  for (CountingTimer* t : all) timers.add(t);

  runPasses(timers, 0, 2);
  // Index 2 is left out because that pointer dangles after pass 0.
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(passesThatFired(*all[i]), (std::vector<int>{0, 1})) << i;
    timers.remove(all[i]);
    delete all[i];
  }
}

TEST(TimerPass, CallbackRemovingAnotherTimer) {
  TimerThread timers;
  std::vector<CountingTimer*> all = timersInWalkOrder(4);
  // all[1] removes the timer after it (not yet reached) and the one before it.
  all[1]->action = [&timers, &all](CountingTimer& me) {
    timers.remove(all[2]);
    timers.remove(all[0]);
    // Without this, pass 1 would remove the same two timers again and end in the fatal assertion
    // for unknown timers.
    me.action = nullptr;
  };
  for (CountingTimer* t : all) timers.add(t);

  runPasses(timers, 0, 2);
  // all[0] had fired before it was removed in pass 0, and all[2] was removed before its turn came.
  const std::vector<std::vector<int>> expected = {{0}, {0, 1}, {}, {0, 1}};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(passesThatFired(*all[i]), expected[i]) << i;
  timers.remove(all[1]);
  timers.remove(all[3]);
  for (CountingTimer* t : all) delete t;
}

TEST(TimerPass, TimersAddedDuringAPassOrRemovedBeforeOneDoNotFireEarly) {
  TimerThread timers;
  CountingTimer late(100);
  // The interval of 1000 keeps the adder from running in pass 1, so `late` is added just once.
  CountingTimer adder(1000, [&timers, &late](CountingTimer&) { timers.add(&late); });
  CountingTimer neverMerged(100);
  timers.add(&adder);
  timers.add(&neverMerged);
  timers.remove(&neverMerged);  // still pending: taken out before any pass

  runPasses(timers, 0, 2);
  EXPECT_EQ(passesThatFired(adder), (std::vector<int>{0}));
  EXPECT_EQ(passesThatFired(late), (std::vector<int>{1}));
  EXPECT_TRUE(neverMerged.fired.empty());
  timers.remove(&adder);
  timers.remove(&late);
}

// Each block runs in a child process, so the exit ends only the child, and the pattern is matched
// against what the child wrote to standard error. The number closing the message tells the two
// paths apart: (1) inside a pass, (2) from another thread.
TEST(TimerThreadDeath, RemovingATimerThatWasNeverAdded) {
  // From a callback on the pass's own thread.
  EXPECT_EXIT(
      {
        StderrSink sink;
        TimerThread timers;
        CountingTimer stranger(100);
        CountingTimer remover(100, [&](CountingTimer&) { timers.remove(&stranger); });
        timers.add(&remover);
        timers.runPass(kStart);
      },
      testing::ExitedWithCode(1),
      testing::ContainsRegex("\\|CRITICAL\\|Time +\\|   \\|Assertion \"r==1\" failed at "
                             ".*; Tried to erase a timer that was not added \\(1\\)"));

  // From another thread while the timer thread runs.
  EXPECT_EXIT(
      {
        StderrSink sink;
        CountingTimer added(100);
        CountingTimer stranger(100);
        TimerThread::addTimer(&added);
        TimerThread::removeTimer(&stranger);
      },
      testing::ExitedWithCode(1),
      testing::ContainsRegex("\\|CRITICAL\\|Time +\\|   \\|Assertion \"r==1\" failed at "
                             ".*; Tried to erase a timer that was not added \\(2\\)"));

  // Before any timer was ever added.
  EXPECT_EXIT(
      {
        StderrSink sink;
        CountingTimer stranger(100);
        TimerThread::removeTimer(&stranger);
      },
      testing::ExitedWithCode(1), testing::HasSubstr("Assertion \"m_instance != 0\" failed at "));
}

TEST(TimerThreadSmoke, RealThreadFiresRegisteredTimersUntilShutdown) {
  std::promise<std::thread::id> firedOn;
  // A promise takes one value and a second set_value would throw, yet the timer may fire again
  // before it is removed.
  bool reported = false;
  CountingTimer timer(100, [&](CountingTimer&) {
    if (!reported) firedOn.set_value(std::this_thread::get_id());
    reported = true;
  });
  TimerThread::addTimer(&timer);
  auto fired = firedOn.get_future();
  // Ten seconds is only the upper bound; the wait ends with the first firing.
  ASSERT_EQ(fired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(fired.get(), std::this_thread::get_id());
  TimerThread::removeTimer(&timer);  // waits for a running pass, so `timer` may go now
  TimerThread::shutdown();
  TimerThread::shutdown();  // a second stop finds nothing to do
}
