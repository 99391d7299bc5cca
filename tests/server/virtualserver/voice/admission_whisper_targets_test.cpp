// Whisper targets over a small tree: every type with every scope, whisper
// power, a listener that muted the talker, the talker itself and old-style
// lists that name a client twice.
//
//   1 (top) ── 2 ── 4
//          └── 3
//   5 (top)

#include <gtest/gtest.h>

#include <memory>

#include "server/virtualserver/voice/whisper_targets.h"

namespace voice {
namespace {

// Checks who receives a whisper for a given type, scope and target number. SetUp builds five
// channels and six listeners; collect() publishes the channels into a snapshot and runs the
// selection for the talker, client 10 in channel 2. The tests compare the chosen ids and
// sawEligible, which is set when a target was met even if it hears nothing. Listeners have to be
// added before collect(), which copies the channels as they stand at that call.
struct Listener {
  uint16_t id;
  uint64_t channel;
  uint64_t serverGroup;
  uint64_t channelGroup;
  bool commander;
  int32_t neededWhisperPower = 0;
};

class WhisperTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addChannel(1, 0, {2, 3});
    addChannel(2, 1, {4});
    addChannel(3, 1, {});
    addChannel(4, 2, {});
    addChannel(5, 0, {});
    for (const Listener& l : {Listener{10, 2, 6, 8, false}, Listener{11, 1, 6, 8, false}, Listener{12, 2, 7, 9, true},
                              Listener{13, 3, 6, 9, true}, Listener{14, 4, 6, 8, false}, Listener{15, 5, 6, 9, true}}) {
      addListener(l);
    }
    talker.clientId = 10;
    talker.channelId = 2;
    talker.whisperPower = 10;
  }

  void addChannel(uint64_t id, uint64_t parent, std::vector<uint64_t> subchannels) {
    ChannelRecord record;
    record.channelId = id;
    record.parentId = parent;
    record.subchannels = std::move(subchannels);
    channels[id] = record;
  }
  void addListener(const Listener& l) {
    ListenerRecord record;
    record.clientId = l.id;
    record.serverGroups = {l.serverGroup};
    record.serverGroupCount = 1;
    record.channelGroupId = l.channelGroup;
    record.isChannelCommander = l.commander ? 1 : 0;
    record.neededWhisperPower = l.neededWhisperPower;
    auto shared = std::make_shared<const ListenerRecord>(record);
    channels[l.channel].listeners.push_back(shared);
    snapshot.listeners[l.id] = shared;
  }
  // Each call publishes fresh copies of the channels, but a channel taken out of the map stays in
  // the snapshot until that is reset. talkerChannel only picks the starting record passed on;
  // talker.channelId has to be set separately.
  WhisperTargets collect(uint8_t type, uint8_t mode, uint64_t target, uint64_t talkerChannel = 2) {
    for (auto& [id, record] : channels) snapshot.channels[id] = std::make_shared<const ChannelRecord>(record);
    return collectWhisperTargets(snapshot, talker, *snapshot.channels.at(talkerChannel),
                                 static_cast<WhisperTargetType>(type), static_cast<WhisperTargetMode>(mode), target);
  }

  std::map<uint64_t, ChannelRecord> channels;
  VoiceSnapshot snapshot;
  SpeakerRecord talker;
};

std::vector<uint16_t> sorted(std::vector<uint16_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(WhisperTargetTest, EveryTypeOverEveryScope) {
  struct Case {
    uint8_t type;
    uint8_t mode;
    uint64_t target;
    std::vector<uint16_t> ids;  // in visiting order; mode 0 compared sorted
  };
  // The talker fits several rows but is left out: type 0 with group 6 in mode 1 gives nothing,
  // because in channel 2 only client 10 has that group. Mode 5 starts at the top channel and goes
  // depth first, 1, 2, 4, 3, hence 11, 12, 14, 13.
  const std::vector<Case> cases = {
      {3, 0, 0, {11, 12, 13, 14, 15}},
      {3, 1, 0, {12}},
      {3, 2, 0, {11}},
      {3, 3, 0, {11}},
      {3, 4, 0, {12, 14}},
      {3, 5, 0, {11, 12, 14, 13}},
      {3, 6, 0, {14}},
      {3, 7, 0, {}},
      {0, 0, 6, {11, 13, 14, 15}},
      {0, 1, 6, {}},
      {0, 5, 6, {11, 14, 13}},
      {0, 4, 7, {12}},
      {1, 0, 8, {11, 14}},
      {1, 5, 9, {12, 13}},
      {1, 3, 8, {11}},
      {1, 6, 8, {14}},
      {2, 0, 0, {12, 13, 15}},
      {2, 4, 0, {12}},
      {2, 5, 0, {12, 13}},
      {2, 2, 0, {}},
      {4, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const WhisperTargets got = collect(c.type, c.mode, c.target);
    if (c.mode == 0) {
      EXPECT_EQ(sorted(got.ids), c.ids) << int(c.type) << "/" << int(c.mode);
    } else {
      EXPECT_EQ(got.ids, c.ids) << int(c.type) << "/" << int(c.mode);
    }
    // No listener here mutes the talker, so an empty list and an unset flag go together.
    EXPECT_EQ(got.sawEligible, !c.ids.empty()) << int(c.type) << "/" << int(c.mode);
  }
}

TEST_F(WhisperTargetTest, ParentOfATopLevelChannelHasNoTargets) {
  talker.channelId = 5;
  const WhisperTargets got = collect(3, 2, 0, 5);
  EXPECT_TRUE(got.ids.empty());
  EXPECT_FALSE(got.sawEligible);
}

TEST_F(WhisperTargetTest, NeededWhisperPowerAndMutingListenersAreHonoured) {
  // Both are emptied, because collect() would leave the channels of an earlier publication in the
  // snapshot and SetUp's listeners are already in it.
  channels.clear();
  snapshot = {};
  addChannel(2, 0, {});
  addListener({12, 2, 7, 9, false, 11});
  // Power 10 is below the needed 11, so client 12 does not even count as eligible. Equal power is
  // enough, as the next step shows.
  EXPECT_TRUE(collect(3, 1, 0).ids.empty());
  EXPECT_FALSE(collect(3, 1, 0).sawEligible);
  talker.whisperPower = 11;
  EXPECT_EQ(collect(3, 1, 0).ids, std::vector<uint16_t>{12});
  // A listener that muted the talker hears nothing, but was a target.
  talker.mutedBy = {12};
  const WhisperTargets muted = collect(3, 1, 0);
  EXPECT_TRUE(muted.ids.empty());
  EXPECT_TRUE(muted.sawEligible);
}

TEST_F(WhisperTargetTest, OldStyleListsDeliverOnceAndNeverToTheTalker) {
  collect(3, 1, 0);  // publishes the channel records
  // Client 12 is named directly and also sits in channel 2, yet it comes out once. Client 99 and
  // channel 42 have no record and are passed over.
  const WhisperTargets got = collectWhisperListTargets(snapshot, talker, {14, 12, 10, 99}, {2, 42});
  EXPECT_EQ(got.ids, (std::vector<uint16_t>{12, 14}));
  EXPECT_TRUE(got.sawEligible);
}

}  // namespace
}  // namespace voice
