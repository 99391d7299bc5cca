// The refresh cycle of a revocation list: delays, failure counts, stop and
// start, and the cache form, on a test clock and a downloader stand-in that
// answers when the test says so.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "identity/revoke_cache.pb.h"
#include "identity/revoke_list.h"

namespace {

// Drives a Revoke_List through download, report, re-arming and cache round trip without network or
// real waiting. Time comes from two fixture members, and the downloader keeps the completion it
// was given until the test answers, fails or cancels it. A test starts the list, fires that
// completion, then reads the new target and the recorded reports. Timer expiry is mostly simulated
// by calling the handler directly; one test runs the I/O context instead.
constexpr int64_t kNs = 1000000000;
constexpr int64_t kMonotonicStart = 5000 * kNs;
// Far from the monotonic start, so a target computed from the wrong clock would miss the expected
// delay by a wide margin.
constexpr int64_t kUnixStart = 1800000000 * kNs;

class HeldDownloader : public IGet_Revocation_List {
 public:
  void download(Completion completion, int64_t defaultDelay) override {
    pending = std::move(completion);
    this->defaultDelay = defaultDelay;
    ++downloads;
  }
  void cancel() override {
    // The exchange empties pending before the completion runs, so a download begun from inside the
    // completion is kept, not overwritten.
    ++cancels;
    // A cancelled download still completes, as a failure.
    if (pending) std::exchange(pending, nullptr)(nullptr, defaultDelay);
  }
  // Needs an outstanding download, as does fail, since neither checks pending first. A key must
  // fit the array; a shorter one is padded with zeros.
  void answer(std::vector<std::string> keys, int64_t delay) {
    auto set = std::make_shared<RevokedKeySet>();
    for (const std::string& key : keys) {
      kl3cert::Public_Key_t bytes{};
      std::copy(key.begin(), key.end(), bytes.begin());
      set->insert(kl3cert::ed25519PublicKey(bytes));
    }
    std::exchange(pending, nullptr)(set, delay);
  }
  void fail() { std::exchange(pending, nullptr)(nullptr, defaultDelay); }

  Completion pending;
  int64_t defaultDelay = 0;
  int downloads = 0;
  int cancels = 0;
};

class RevokeListRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas read the members at call time, so the clocks stand still unless a test assigns
    // new values.
    clock.monotonicNs = [this] { return monotonic; };
    clock.unixNs = [this] { return unix; };
    auto held = std::make_unique<HeldDownloader>();
    // Taken before the move below, which hands ownership to the list; the pointer is usable as
    // long as the list keeps its downloader.
    downloader = held.get();
    list.configure(
        io, std::move(held),
        [this](bool success, uint32_t failures) {
          reports.emplace_back(success, failures);
          // Recorded inside the callback so a test can tell whether the target was set before or
          // after the owner was told.
          targetsSeen.push_back(list.refreshTarget());
        },
        10800, 2592000, clock);
  }
  int64_t delayArmed() const { return (list.refreshTarget() - monotonic) / kNs; }
  static std::string key(char fill) { return std::string(32, fill); }
  static kl3cert::PublicKey publicKey(char fill) {
    kl3cert::Public_Key_t bytes{};
    bytes.fill(static_cast<uint8_t>(fill));
    return kl3cert::ed25519PublicKey(bytes);
  }

  boost::asio::io_context io;
  int64_t monotonic = kMonotonicStart;
  int64_t unix = kUnixStart;
  RevocationClock clock;
  Revoke_List list;
  HeldDownloader* downloader = nullptr;
  std::vector<std::pair<bool, uint32_t>> reports;
  std::vector<int64_t> targetsSeen;
};

TEST_F(RevokeListRefresh, DelaysAreCutAndFailuresCountUntilASuccess) {
  EXPECT_EQ(list.refreshTarget(), 0);
  list.startRefresh();
  ASSERT_EQ(downloader->downloads, 1) << "nothing stored: the first download runs at once";
  EXPECT_EQ(downloader->defaultDelay, 10800);

  // 5000000 s is above the configured ceiling of 2592000 s, so the ceiling is armed.
  downloader->answer({key('a')}, 5000000);
  EXPECT_EQ(delayArmed(), 2592000);
  EXPECT_EQ(targetsSeen.back(), list.refreshTarget()) << "re-armed before the owner hears of it";
  EXPECT_TRUE(list.isRevoked(publicKey('a')));
  EXPECT_EQ(list.lastSuccess(), kMonotonicStart / kNs);

  for (int i = 0; i < 3; ++i) {
    // Stands in for the timer expiring; the I/O context is not run here. The failure then passes
    // back the default delay of 10800 s.
    list.on_refresh_timer({});
    downloader->fail();
    EXPECT_EQ(delayArmed(), 10800);
  }
  list.on_refresh_timer({});
  downloader->answer({}, 0);
  EXPECT_EQ(delayArmed(), 0) << "max-age=0 downloads again at once";
  list.on_refresh_timer({});
  downloader->fail();
  // The count climbs to 3, falls to 0 with the success, and begins again at 1.
  const std::vector<std::pair<bool, uint32_t>> expected = {{true, 0},  {false, 1}, {false, 2},
                                                           {false, 3}, {true, 0},  {false, 1}};
  EXPECT_EQ(reports, expected);
  EXPECT_FALSE(list.isRevoked(publicKey('a'))) << "the empty list replaced it";
}

TEST_F(RevokeListRefresh, StopMidDownloadCountsAFailureAndLeavesTheTimerUnarmed) {
  list.startRefresh();
  ASSERT_TRUE(downloader->pending);
  // The cancel completes the held download synchronously, so the failure is already reported when
  // stop returns.
  list.stop();
  EXPECT_EQ(downloader->cancels, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(false, 1u));
  EXPECT_EQ(list.refreshTarget(), 0) << "not re-armed while stopped";

  // Start waits for the stored target, which has passed: the download runs
  // on the I/O context.
  list.start();
  // Five seconds is an upper bound: run_for returns earlier once the context runs out of work.
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(downloader->downloads, 2);
}

TEST_F(RevokeListRefresh, TheCacheFormHoldsTheNextRefreshAndLoadsBack) {
  list.startRefresh();
  downloader->answer({key('a'), key('b')}, 600);
  const auto cached = list.toCachedData();
  EXPECT_EQ(cached.cache_entry_size(), 2);
  // The cache holds wall-clock seconds, here 1800000600, because monotonic readings mean nothing
  // to another boot.
  EXPECT_EQ(cached.expiration_timestamp(), static_cast<uint64_t>(kUnixStart / kNs + 600));
  EXPECT_EQ(cached.last_download_success(), static_cast<uint64_t>(kUnixStart / kNs));

  Revoke_List restored;
  restored.configure(io, std::make_unique<HeldDownloader>(), nullptr, 10800, 2592000, clock);
  restored.loadCachedData(cached);
  // Converted back to the monotonic clock: 600 s ahead of 5000 gives a target at 5600 s.
  EXPECT_EQ((restored.refreshTarget() - monotonic) / kNs, 600) << "the stored expiration 600 s ahead";
  EXPECT_EQ(restored.lastSuccess(), kMonotonicStart / kNs);
  EXPECT_TRUE(restored.isRevoked(publicKey('a')));
}

TEST_F(RevokeListRefresh, AStoredExpirationPastOrTooFarAheadRefreshesAfterOneSecond) {
  const int64_t now = kUnixStart / kNs;
  // Ten seconds past, exactly now, and 2592002 s ahead, which is over the 2592000 s ceiling.
  for (const int64_t expiration : {now - 10, now, now + 1 + 2592001}) {
    com::korvalink::proto::revocation::RevokeListCachedData data;
    data.set_expiration_timestamp(static_cast<uint64_t>(expiration));
    data.set_last_download_success(static_cast<uint64_t>(now));
    // One byte short and one byte long: padding or cutting them to 32 bytes must not produce a
    // revoked key.
    data.add_cache_entry(std::string(31, 'x'));
    data.add_cache_entry(std::string(33, 'y'));
    list.loadCachedData(data);
    EXPECT_EQ(delayArmed(), 1) << expiration - now;
  }
  EXPECT_EQ(list.getRevoked({publicKey('x'), publicKey('y')}).size(), 0u);
  EXPECT_NE(list.lastSuccess(), 0) << "a cache of odd-length entries still counts as loaded";
  EXPECT_EQ(list.toCachedData().cache_entry_size(), 0);
}

TEST_F(RevokeListRefresh, AStoredTargetAheadIsWaitedFor) {
  com::korvalink::proto::revocation::RevokeListCachedData data;
  data.set_expiration_timestamp(static_cast<uint64_t>(kUnixStart / kNs + 600));
  data.set_last_download_success(static_cast<uint64_t>(kUnixStart / kNs));
  list.loadCachedData(data);
  // With a target still ahead, this arms the wait instead of downloading at once as it does on an
  // empty list.
  list.startRefresh();
  EXPECT_EQ(downloader->downloads, 0) << "no request before the stored expiration";
  EXPECT_EQ(delayArmed(), 600);
}

}  // namespace
