#include "server/manager/start_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Entry = ServerStartQueue::Entry;
using namespace std::chrono_literals;

// Loads that the test lets through one at a time (or all at once), and a
// record of what happened in which order.
class HeldLoads {
 public:
  ServerStartQueue::Load load(std::set<uint64_t> failing = {}) {
    return [this, failing](const Entry& entry) {
      std::unique_lock lock(m_Mutex);
      m_Started.push_back(entry.serverId);
      m_Changed.notify_all();
      m_Changed.wait(lock, [&] { return m_Released > 0 || m_AllReleased; });
      if (!m_AllReleased) --m_Released;
      m_Loaded.push_back(entry.serverId);
      return failing.count(entry.serverId) == 0;
    };
  }
  ServerStartQueue::Dropped dropped() {
    return [this](const std::vector<Entry>& entries) {
      std::lock_guard lock(m_Mutex);
      for (const Entry& entry : entries) m_Dropped.push_back(entry.serverId);
    };
  }
  ServerStartQueue::Finished finished() {
    return [this](bool stopped) {
      std::lock_guard lock(m_Mutex);
      m_Finished.push_back(stopped);
    };
  }
  void releaseOne() {
    std::lock_guard lock(m_Mutex);
    ++m_Released;
    m_Changed.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(m_Mutex);
    m_AllReleased = true;
    m_Changed.notify_all();
  }
  // Waits until `count` loads have begun.
  bool awaitStarted(size_t count) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, 60s, [&] { return m_Started.size() >= count; });
  }
  std::vector<uint64_t> started() {
    std::lock_guard lock(m_Mutex);
    return m_Started;
  }
  std::vector<uint64_t> loaded() {
    std::lock_guard lock(m_Mutex);
    return m_Loaded;
  }
  std::vector<uint64_t> droppedIds() {
    std::lock_guard lock(m_Mutex);
    return m_Dropped;
  }
  std::vector<bool> finishedCalls() {
    std::lock_guard lock(m_Mutex);
    return m_Finished;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  int m_Released = 0;
  bool m_AllReleased = false;
  std::vector<uint64_t> m_Started, m_Loaded, m_Dropped;
  std::vector<bool> m_Finished;
};

std::vector<Entry> entries(std::initializer_list<uint64_t> ids) {
  std::vector<Entry> list;
  for (uint64_t id : ids) list.push_back({id, static_cast<uint16_t>(9000 + id)});
  return list;
}

TEST(ServerStartQueue, LoadsEveryEntryInOrderAndReportsOnce) {
  HeldLoads loads;
  ServerStartQueue queue;
  queue.start(entries({1, 2, 3, 4, 5}), 1, loads.load(), loads.dropped(), loads.finished());
  EXPECT_TRUE(queue.pending(5));
  loads.releaseAll();
  queue.awaitAll();
  EXPECT_EQ(loads.loaded(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loads.finishedCalls(), std::vector<bool>{false});
  EXPECT_TRUE(loads.droppedIds().empty());
  EXPECT_FALSE(queue.pending(3));
}

TEST(ServerStartQueue, SeveralThreadsLoadEachEntryOnce) {
  HeldLoads loads;
  ServerStartQueue queue;
  std::vector<Entry> many;
  for (uint64_t id = 1; id <= 50; ++id) many.push_back({id, 0});
  queue.start(many, 4, loads.load(), loads.dropped(), loads.finished());
  ASSERT_TRUE(loads.awaitStarted(4)) << "four loads run at once";
  loads.releaseAll();
  queue.awaitAll();
  std::vector<uint64_t> loaded = loads.loaded();
  std::sort(loaded.begin(), loaded.end());
  std::vector<uint64_t> expected;
  for (uint64_t id = 1; id <= 50; ++id) expected.push_back(id);
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(loads.finishedCalls(), std::vector<bool>{false});
}

TEST(ServerStartQueue, LoadersEndingTogetherReportTheEndOnce) {
  // Two loaders that each load one entry at once end at about the same
  // time; one of them, and only one, reports the end, every time.
  for (int round = 0; round < 300; ++round) {
    HeldLoads loads;
    ServerStartQueue queue;
    queue.start({{1, 0}, {2, 0}}, 2, loads.load(), loads.dropped(), loads.finished());
    ASSERT_TRUE(loads.awaitStarted(2));
    loads.releaseAll();
    queue.awaitAll();
    ASSERT_EQ(loads.finishedCalls(), std::vector<bool>{false}) << "round " << round;
  }
}

// A command naming a server that still waits moves it to the front: it is
// the next one loaded, and the wait ends when it is.
TEST(ServerStartQueue, AServerAskedForIsLoadedNextAndAwaited) {
  HeldLoads loads;
  ServerStartQueue queue;
  queue.start(entries({1, 2, 3, 4, 5}), 1, loads.load(), loads.dropped(), loads.finished());
  ASSERT_TRUE(loads.awaitStarted(1));  // 1 is being loaded
  EXPECT_FALSE(queue.awaitServer(4, 0ms)) << "4 waits in the queue";
  bool awaited = false;
  std::thread asking([&] { awaited = queue.awaitServer(4, 60s); });
  loads.releaseOne();  // 1 ends, 4 begins
  ASSERT_TRUE(loads.awaitStarted(2));
  EXPECT_EQ(loads.started(), (std::vector<uint64_t>{1, 4}));
  loads.releaseOne();  // 4 ends
  asking.join();
  EXPECT_TRUE(awaited);
  EXPECT_FALSE(queue.pending(4));
  EXPECT_TRUE(queue.pending(2));
  loads.releaseAll();
  queue.awaitAll();
  EXPECT_EQ(loads.loaded(), (std::vector<uint64_t>{1, 4, 2, 3, 5}));
}

TEST(ServerStartQueue, AwaitingAnUnknownOrLoadedServerReturnsAtOnce) {
  HeldLoads loads;
  ServerStartQueue queue;
  EXPECT_TRUE(queue.awaitServer(7, 0ms)) << "nothing started";
  queue.start(entries({1}), 2, loads.load(), loads.dropped(), loads.finished());
  EXPECT_TRUE(queue.awaitServer(9, 0ms)) << "not in the queue";
  EXPECT_FALSE(queue.awaitServer(1, 1ms)) << "still loading";
  loads.releaseAll();
  EXPECT_TRUE(queue.awaitServer(1, 60s));
  queue.awaitAll();
}

// A failed load (stored channels that cannot be read) ends the loading:
// what still waits is dropped, and the report comes once.
TEST(ServerStartQueue, AFailedLoadDropsTheRest) {
  HeldLoads loads;
  ServerStartQueue queue;
  queue.start(entries({1, 2, 3, 4}), 1, loads.load({2}), loads.dropped(), loads.finished());
  loads.releaseAll();
  queue.awaitAll();
  EXPECT_EQ(loads.loaded(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(loads.droppedIds(), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(loads.finishedCalls(), std::vector<bool>{false});
  EXPECT_FALSE(queue.pending(3));
}

// A stop during the loading drops what waits, lets the loads in progress
// end, and joins the threads; the report says it was stopped.
TEST(ServerStartQueue, StopDropsWhatWaitsAndEndsTheLoadsInProgress) {
  HeldLoads loads;
  ServerStartQueue queue;
  queue.start(entries({1, 2, 3, 4, 5, 6}), 2, loads.load(), loads.dropped(), loads.finished());
  ASSERT_TRUE(loads.awaitStarted(2));
  std::thread stopping([&] { queue.stop(); });
  // Once the stop took what waited, the two loads in progress are let
  // through; nothing else begins.
  while (queue.pending(3) || queue.pending(6)) std::this_thread::yield();
  EXPECT_TRUE(queue.pending(1));
  loads.releaseAll();
  stopping.join();
  std::vector<uint64_t> loaded = loads.loaded();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(loads.droppedIds(), (std::vector<uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(loads.finishedCalls(), std::vector<bool>{true});
  queue.stop();  // a second stop changes nothing
  queue.awaitAll();
}

TEST(ServerStartQueue, StopWithoutStartIsHarmless) {
  ServerStartQueue queue;
  queue.stop();
  queue.awaitAll();
  EXPECT_FALSE(queue.pending(1));
}

}  // namespace
