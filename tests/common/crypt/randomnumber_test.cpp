#include "common/crypt/randomnumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypt/tomcrypt_test_registry.h"
#include "support/stderr_sink.h"

namespace {

std::atomic<int> g_seedCalls{0};

unsigned long countedSeed(unsigned char* buffer, unsigned long length) {
  ++g_seedCalls;
  return fixedTestSeed(buffer, length);
}

unsigned long shortSeed(unsigned char*, unsigned long length) { return length - 1; }

class RandomNumberTest : public ::testing::Test {
 protected:
  void SetUp() override { registerTomcryptForTests(); }
};

std::vector<uint8_t> draw(RandomNumber& random, size_t count) {
  std::vector<uint8_t> out(count + 2, 0xEE);  // guard bytes after the count
  random.getBytes(out.data(), count);
  EXPECT_EQ(out[count], 0xEE);
  EXPECT_EQ(out[count + 1], 0xEE);
  out.resize(count);
  return out;
}

TEST_F(RandomNumberTest, SameSeedRepeatsAndTheSystemSeedDiffers) {
  RandomNumber a(fixedTestSeed), b(fixedTestSeed), system;
  const auto first = draw(a, 100);
  EXPECT_EQ(first, draw(b, 100));
  EXPECT_NE(first, draw(system, 100));
  EXPECT_NE(first, draw(a, 100));  // the stream moves on
  EXPECT_EQ(draw(a, 0).size(), 0u);
}

TEST_F(RandomNumberTest, EachThreadGetsItsOwnGenerator) {
  g_seedCalls = 0;
  RandomNumberSlot slot(countedSeed);
  RandomNumber* mine = &getThreadRandomNumber(slot);
  EXPECT_EQ(&getThreadRandomNumber(slot), mine);
  RandomNumber* theirs = nullptr;
  std::thread worker([&] {
    theirs = &getThreadRandomNumber(slot);
    EXPECT_EQ(&getThreadRandomNumber(slot), theirs);
    uint8_t b[16];
    theirs->getBytes(b, sizeof b);
  });
  worker.join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(g_seedCalls.load(), 2);
  // Another slot is another set of generators.
  RandomNumberSlot other(countedSeed);
  EXPECT_NE(&getThreadRandomNumber(other), mine);
}

// The server stop frees the manager, and with it its slot, while the UDP and
// timer threads that drew from it still run: their generators go with the
// slot (LeakSanitizer reports them otherwise), and the threads end cleanly.
TEST_F(RandomNumberTest, ASlotFreesTheGeneratorsOfThreadsThatOutliveIt) {
  auto slot = std::make_unique<RandomNumberSlot>(fixedTestSeed);
  std::mutex mutex;
  std::condition_variable changed;
  int drawn = 0;
  bool slotGone = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      uint8_t b[16];
      getThreadRandomNumber(*slot).getBytes(b, sizeof b);
      std::unique_lock lock(mutex);
      ++drawn;
      changed.notify_all();
      changed.wait(lock, [&] { return slotGone; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return drawn == 3; });
  }
  getThreadRandomNumber(*slot);
  slot.reset();
  {
    std::lock_guard lock(mutex);
    slotGone = true;
  }
  changed.notify_all();
  for (std::thread& worker : workers) worker.join();

  // A thread that ends while its slot lives still frees its own generator.
  RandomNumberSlot kept(fixedTestSeed);
  std::thread([&] { getThreadRandomNumber(kept); }).join();
}

TEST(RandomNumberDeathTest, SeedAndBufferFailuresAreCritical) {
  registerTomcryptForTests();
  EXPECT_EXIT(
      {
        StderrSink sink;
        RandomNumber random(shortSeed);
      },
      ::testing::ExitedWithCode(1), "CRITICAL\\|PktReader *\\| *\\|Received Error \\(2\\)");
  EXPECT_EXIT(
      {
        StderrSink sink;
        RandomNumber random(fixedTestSeed);
        random.getBytes(nullptr, 4);
      },
      ::testing::ExitedWithCode(1), "Assertion \"buffer != 0\" failed");
}

}  // namespace
