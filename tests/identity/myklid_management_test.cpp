// The identity-feature switch on a test clock: what a registered feature
// sees after successes, runs of failures and the expiry.

#include "identity/myklid_management.h"

#include <gtest/gtest.h>

#include "support/log_recorder.h"

namespace {

// Nanoseconds per second; the manager's times are all passed in nanoseconds.
constexpr int64_t kNs = 1000000000;
constexpr const char* kActivated =
    "myKorvalink identifier revocation list was downloaded successfully - all related features are activated";
constexpr const char* kFailed =
    "myKorvalink identifier revocation list could not be downloaded - all related features are deactivated";
constexpr const char* kExpired =
    "myKorvalink identifier revocation list expired - all related features are deactivated";

// Counts calls and keeps no on/off state, so a repeated activation or deactivation shows up in the
// tests.
class CountingFeature : public IMyklid_Feature {
 public:
  void deactivate() override { ++deactivations; }
  void activate() override { ++activations; }
  int activations = 0;
  int deactivations = 0;
};

class MyklidSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads the member at the time of the call, so a test moves the clock by assigning now.
    clock.monotonicNs = [this] { return now; };
    manager = std::make_unique<Myklid_Manager>(io, Myklid_Manager::kValiditySeconds, clock);
    manager->registerFeature(1, feature);
  }
  size_t lines(const char* text) { return log.count(text); }

  LogRecorder log;
  boost::asio::io_context io;
  // 10,000,000 s is more than the validity of 2,628,000 s, so a load time of 0 counts as expired
  // at the start.
  int64_t now = 10000000 * kNs;
  RevocationClock clock;
  std::unique_ptr<Myklid_Manager> manager;
  std::shared_ptr<CountingFeature> feature = std::make_shared<CountingFeature>();
};

TEST_F(MyklidSwitch, EverySuccessActivatesAndMovesTheExpiry) {
  manager->on_list_download(true, 0, now);
  manager->on_list_download(true, 0, now + 5 * kNs);
  EXPECT_EQ(feature->activations, 2);
  EXPECT_EQ(lines(kActivated), 2u);
  // The expiry follows the later download: 10,000,000 + 5 + 2,628,000 = 12,628,005 s.
  EXPECT_EQ(manager->expiryTarget(), now + (5 + 2628000) * kNs);
  // Lets the handler of the replaced wait run without waiting for the new one.
  io.poll();
  EXPECT_EQ(lines(kExpired), 0u) << "the replaced wait ends without a line";
  EXPECT_EQ(feature->deactivations, 0);
}

TEST_F(MyklidSwitch, TheTwentyFifthFailureWithAStaleListSwitchesOff) {
  // One second past 2,592,000 s, which is 30 days.
  const int64_t stale = now - (2592000 + 1) * kNs;
  for (uint32_t failures = 1; failures <= 24; ++failures) manager->on_list_download(false, failures, stale);
  EXPECT_EQ(feature->deactivations, 0);
  manager->on_list_download(false, 25, stale);
  EXPECT_EQ(feature->deactivations, 1);
  // Switching off is not remembered: a further failure notifies the feature and logs again.
  manager->on_list_download(false, 26, stale);
  EXPECT_EQ(feature->deactivations, 2);
  EXPECT_EQ(lines(kFailed), 2u);

  // Here the count passes 25 but the age stays one second short, so both conditions are needed.
  const int64_t young = now - 2591999 * kNs;
  for (uint32_t failures = 1; failures <= 30; ++failures) manager->on_list_download(false, failures, young);
  EXPECT_EQ(feature->deactivations, 2) << "a list 2591999 s old is not stale";
}

TEST_F(MyklidSwitch, NoSuccessFor2628000SecondsExpires) {
  // Puts the expiry exactly at now, so the wait is due at once and the 5 seconds below are just an
  // upper limit.
  manager->on_list_download(true, 0, now - 2628000 * kNs);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(lines(kExpired), 1u);
  EXPECT_EQ(feature->deactivations, 1);
}

TEST_F(MyklidSwitch, TheStartStateDependsOnTheStoredListsAge) {
  manager->setInitialState(0);
  EXPECT_EQ(feature->deactivations, 1) << "never loaded and the clock ran past the validity";
  EXPECT_EQ(lines(kExpired), 0u) << "without a line";

  // At 1,000 s a load time of 0 still lies within the validity, so the feature is left alone and
  // the expiry becomes 2,628,000 s.
  now = 1000 * kNs;
  manager->setInitialState(0);
  EXPECT_EQ(feature->deactivations, 1);
  EXPECT_EQ(manager->expiryTarget(), 2628000 * kNs);
}

TEST_F(MyklidSwitch, AGoneFeatureIsSkipped) {
  // Drops the test's own reference; both calls below must cope with a registered feature that no
  // longer exists. The line is still logged once, by the download and not by notify_features.
  feature.reset();
  manager->on_list_download(true, 0, now);
  manager->notify_features();
  EXPECT_EQ(lines(kActivated), 1u);
}

}  // namespace
