// The voice snapshot builder on a small in-memory tree.

#include "server/virtualserver/voice/voice_snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace voice;

namespace {

// Supplies clients and channels from two plain maps, so that the tests can change the tree between
// builds. The builder takes the previous snapshot, the ids of changed clients and a set of
// channels, reads the current state through the two lookups and returns a new snapshot. Records
// that did not change are the same objects in both snapshots, which the tests check by comparing
// pointers. The other tests cover the pieces below that: reading group lists, the speaker and
// listener records, the conditions for being either, and the ordered record map.
class TreeFixture : public VoiceSnapshotSource {
 public:
  std::optional<VoiceClientState> voiceClient(uint16_t clientId) const override {
    auto it = clients.find(clientId);
    if (it == clients.end()) return std::nullopt;
    return it->second;
  }
  std::optional<VoiceChannelState> voiceChannel(uint64_t channelId) const override {
    auto it = channels.find(channelId);
    if (it == channels.end()) return std::nullopt;
    return it->second;
  }

  // The channel has to be set up before its clients: an unknown id creates a default channel here,
  // and assigning the whole channel afterwards would drop the client ids. The returned reference
  // stays valid while further clients are added, as std::map does not move its elements.
  VoiceClientState& addClient(uint16_t id, uint64_t channelId) {
    VoiceClientState& c = clients[id];
    c.clientId = id;
    c.channelId = channelId;
    // Without this flag the client would be neither speaker nor listener.
    c.viaServerHandler = true;
    channels[channelId].clientIds.push_back(id);
    return c;
  }

  std::map<uint16_t, VoiceClientState> clients;
  std::map<uint64_t, VoiceChannelState> channels;
};

std::vector<uint64_t> idsOf(const ListenerRecord& r) { return r.serverGroups; }

}  // namespace

// Splits at commas and keeps a place for each piece: "1,,2" gives 1, 0, 2. A negative number and
// one past the 64-bit maximum also become 0, while an empty text gives no ids at all.
TEST(ServerGroupIds, PiecesThatAreNoNumberCountAsZero) {
  struct Case {
    std::string text;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"6,x,8", {6, 0, 8}},
      {"7", {7}},
      {"", {}},
      {"1,,2", {1, 0, 2}},
      {"18446744073709551615,18446744073709551616", {18446744073709551615ull, 0}},
      {"-3,4", {0, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(readServerGroupIds(c.text), c.ids) << c.text;
}

TEST(ListenerRecordGroups, LongListsAreCappedAtTheFirst255AndStillFound) {
  VoiceClientState client;
  std::string text;
  // The ids run downwards, so a lookup that relied on the list being in ascending order would miss
  // members.
  for (int id = 300; id >= 1; --id) text += std::to_string(id) + (id > 1 ? "," : "");
  client.serverGroups = text;
  const ListenerRecord record = makeListenerRecord(client);
  EXPECT_EQ(record.serverGroupCount, 255);
  ASSERT_EQ(record.serverGroups.size(), 255u);
  // The first 255 of the list are 300 down to 46.
  EXPECT_TRUE(record.hasServerGroup(300));
  EXPECT_TRUE(record.hasServerGroup(46));
  EXPECT_TRUE(record.hasServerGroup(150));
  EXPECT_FALSE(record.hasServerGroup(45));
  EXPECT_FALSE(record.hasServerGroup(1));
}

// An empty text has no groups, so not even 0 is a member.
TEST(ListenerRecordGroups, ShortListsKeepTheirOrderAndMembership) {
  struct Case {
    std::string text;
    uint64_t probe;
    bool member;
  };
  const std::vector<Case> cases = {
      {"", 0, false}, {"9", 9, true}, {"9", 8, false}, {"8,3,5", 3, true}, {"8,3,5", 4, false},
  };
  for (const Case& c : cases) {
    VoiceClientState client;
    client.serverGroups = c.text;
    const ListenerRecord record = makeListenerRecord(client);
    EXPECT_EQ(record.serverGroupCount, readServerGroupIds(c.text).size()) << c.text;
    EXPECT_EQ(record.hasServerGroup(c.probe), c.member) << c.text << " / " << c.probe;
  }
  VoiceClientState client;
  client.serverGroups = "8,3,5";
  EXPECT_EQ(idsOf(makeListenerRecord(client)), (std::vector<uint64_t>{8, 3, 5}));
}

TEST(SpeakerRecordMutes, ShortAndLongMuteListsBothFindEveryEntry) {
  for (int count : {3, 64, 65, 200}) {
    VoiceClientState client;
    // The entries are even and stored in descending order; for a count of 3 they are 6, 4, 2. The
    // odd probes 3, 5 and 7 fall between or just above them, so a search that stops at a neighbour
    // would be noticed.
    for (int i = count; i >= 1; --i) client.mutedBy.push_back(static_cast<uint16_t>(i * 2));
    const SpeakerRecord record = makeSpeakerRecord(client);
    for (int i = 1; i <= count; ++i) {
      EXPECT_TRUE(record.isMutedBy(static_cast<uint16_t>(i * 2))) << count << " / " << i;
      EXPECT_FALSE(record.isMutedBy(static_cast<uint16_t>(i * 2 + 1))) << count << " / " << i;
    }
  }
}

// Away, muted input and missing input hardware stop only speaking; the output properties stop only
// listening. Each case starts from a fresh client and changes one thing, so a difference from the
// plain client comes from that property.
TEST(VoiceConditions, SpeakerAndListenerFollowTheirProperties) {
  struct Case {
    const char* name;
    void (*change)(VoiceClientState&);
    bool speaker;
    bool listener;
  };
  const std::vector<Case> cases = {
      {"plain voice client", [](VoiceClientState&) {}, true, true},
      {"other transport", [](VoiceClientState& c) { c.viaServerHandler = false; }, false, false},
      {"away", [](VoiceClientState& c) { c.away = true; }, false, true},
      {"input muted", [](VoiceClientState& c) { c.inputMuted = true; }, false, true},
      {"no input hardware", [](VoiceClientState& c) { c.inputHardware = false; }, false, true},
      {"output muted", [](VoiceClientState& c) { c.outputMuted = true; }, true, false},
      {"no output hardware", [](VoiceClientState& c) { c.outputHardware = false; }, true, false},
      {"query client", [](VoiceClientState& c) { c.clientType = ClientType::Query; }, true, false},
  };
  for (const Case& c : cases) {
    VoiceClientState client;
    client.viaServerHandler = true;
    c.change(client);
    EXPECT_EQ(isSpeaker(client), c.speaker) << c.name;
    EXPECT_EQ(isListener(client), c.listener) << c.name;
  }
}

TEST(BuildVoiceSnapshot, ChangedClientsAndTheirChannelsAreRebuilt) {
  TreeFixture tree;
  // The subchannels are given as 4, 2 and expected back as 2, 4. Channel 4 has no state of its own
  // in the tree, but the parent still lists it.
  tree.channels[1] = {1, 0, 5, false, {}, {4, 2}};
  tree.channels[2] = {2, 1, 0, true, {}, {}};
  tree.addClient(9, 1).talkPower = 7;
  tree.addClient(3, 1);
  tree.addClient(5, 1).clientType = ClientType::Query;  // query clients never listen
  tree.addClient(4, 2).outputMuted = true;

  std::unordered_set<uint64_t> channels;
  // The set is also an output: it goes in empty and comes back with the channels of the changed
  // clients, 1 and 2.
  const VoiceSnapshot first = buildVoiceSnapshot(VoiceSnapshot{}, {9, 3, 5, 4}, channels, tree);

  EXPECT_EQ(channels, (std::unordered_set<uint64_t>{1, 2}));
  EXPECT_EQ(first.speakers.size(), 4u);
  EXPECT_EQ(first.speakers.at(9)->talkPower, 7);
  EXPECT_EQ(first.listeners.size(), 2u);
  EXPECT_FALSE(first.listeners.count(5));
  EXPECT_FALSE(first.listeners.count(4));

  ASSERT_TRUE(first.channels.count(1));
  const ChannelRecord& root = *first.channels.at(1);
  EXPECT_EQ(root.parentId, 0u);
  EXPECT_EQ(root.neededTalkPower, 5);
  EXPECT_EQ(root.subchannels, (std::vector<uint64_t>{2, 4}));
  ASSERT_EQ(root.listeners.size(), 2u);
  // Listeners are in order of client id, not of joining: 9 was added before 3.
  EXPECT_EQ(root.listeners[0]->clientId, 3);
  EXPECT_EQ(root.listeners[1]->clientId, 9);
  EXPECT_TRUE(first.channels.at(2)->forcedSilence);
  EXPECT_TRUE(first.channels.at(2)->listeners.empty());

  // Client 3 leaves, channel 2 is deleted; client 9 is untouched and its
  // records are shared with the old snapshot.
  tree.clients.erase(3);
  tree.channels[1].clientIds = {9, 5};
  tree.channels.erase(2);
  channels = {2};
  // Client 3 is gone from the tree and so adds no channel to the set. Channel 1 is not named
  // either, so it keeps its old record, which still lists client 3; a caller that wants the left
  // channel rebuilt has to put it in the set.
  const VoiceSnapshot second = buildVoiceSnapshot(first, {3}, channels, tree);
  EXPECT_FALSE(second.speakers.count(3));
  EXPECT_FALSE(second.listeners.count(3));
  EXPECT_FALSE(second.channels.count(2));
  EXPECT_EQ(second.speakers.at(9), first.speakers.at(9));
  EXPECT_EQ(second.channels.at(1), first.channels.at(1));
  // The old snapshot is unchanged.
  EXPECT_TRUE(first.speakers.count(3));
  EXPECT_TRUE(first.channels.count(2));

  // Client 7 joins channel 1, which is rebuilt: it lists the table's
  // records, client 9's still the one built first (a join rebuilds no other
  // client's record).
  tree.addClient(7, 1);
  // Cleared so that channel 1 can be rebuilt only because client 7 is in it.
  channels.clear();
  const VoiceSnapshot third = buildVoiceSnapshot(second, {7}, channels, tree);
  const ChannelRecord& joined = *third.channels.at(1);
  ASSERT_EQ(joined.listeners.size(), 2u);
  EXPECT_EQ(joined.listeners[0], third.listeners.at(7));
  EXPECT_EQ(joined.listeners[1], first.listeners.at(9));
}

TEST(RecordMap, KeepsOneRecordPerKeyInKeyOrder) {
  RecordMap<uint16_t, SpeakerRecord> map;
  // The second 2 replaces the first record instead of adding one. 40000 does not fit a signed
  // 16-bit number, so it would sort first if keys were compared as signed.
  for (uint16_t id : {9, 2, 40000, 5, 2}) {
    auto record = std::make_shared<SpeakerRecord>();
    record->clientId = id;
    map[id] = std::move(record);
  }
  map.erase(5);
  map.erase(6);  // no record: nothing happens
  std::vector<uint16_t> keys;
  for (const auto& [id, record] : map) {
    EXPECT_EQ(record->clientId, id);
    keys.push_back(id);
  }
  EXPECT_EQ(keys, (std::vector<uint16_t>{2, 9, 40000}));
  EXPECT_EQ(map.find(5), map.end());
  EXPECT_EQ(map.find(40000)->second->clientId, 40000);
  EXPECT_EQ(map.count(9), 1u);
  // at() throws for a missing key, whereas find() gives end().
  EXPECT_THROW(map.at(1), std::out_of_range);
}
