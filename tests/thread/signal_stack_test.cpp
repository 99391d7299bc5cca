/*
 * Checks that threads made by startThread have an alternate signal stack, that their arguments
 * arrive, and that asking for a stack again keeps the first one.
 */
#include "thread/signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

TEST(SignalStack, EveryStartedThreadHasOne) {
  // Each thread reports the stack it runs its signals on.
  std::atomic<void*> first{nullptr};
  std::atomic<void*> second{nullptr};
  const auto report = [](std::atomic<void*>* where) {
    stack_t current{};
    // With a null first argument sigaltstack changes nothing and only reports the current stack.
    if (hasSignalStack() && sigaltstack(nullptr, &current) == 0) *where = current.ss_sp;
  };
  std::thread a = startThread(report, &first);
  a.join();
  std::thread b = startThread(report, &second);
  b.join();
  ASSERT_NE(first.load(), nullptr);
  ASSERT_NE(second.load(), nullptr);
  // Arguments reach the body unchanged.
  int seen = 0;
  startThread([](int value, int* out) { *out = value; }, 7, &seen).join();
  EXPECT_EQ(seen, 7);
}

TEST(SignalStack, UseIsOncePerThread) {
  startThread([] {
    ASSERT_TRUE(hasSignalStack());
    stack_t before{};
    sigaltstack(nullptr, &before);
    // The thread already has a stack, so this call must succeed without installing another.
    EXPECT_TRUE(useSignalStack());
    stack_t after{};
    sigaltstack(nullptr, &after);
    EXPECT_EQ(before.ss_sp, after.ss_sp);
  }).join();
}
