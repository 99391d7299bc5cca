#pragma once
// The picture of a virtual server that the voice path reads without the
// server lock: who may speak, who may listen (server-wide, for whispers) and
// what each channel looks like with its listeners. A snapshot never changes
// once built; the server builds a new one from the old one and the clients
// and channels marked as changed, and publishes it in one step.
//
// Records are shared between successive snapshots (immutable, reference
// counted), so a rebuild copies only pointers, never a record it did not
// touch. The tables are sorted arrays and a channel lists its listeners'
// shared records: a join (which rebuilds its channel) copies a few blocks of
// pointers. A map node per client, or a record copy per listener, made
// thousands of short-lived allocations per join in a crowd, and the
// long-lived state of the clients logging in meanwhile landed in between,
// leaving the heap in holes once the crowd was in.
//
// Threads: a published snapshot is read by any number of threads without a
// lock. buildVoiceSnapshot runs under the server lock, which keeps the
// source's tree consistent while it is read.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/chanclients/client_type.h"

namespace voice {

// Lists longer than this are sorted once and searched by bisection.
inline constexpr size_t kLinearSearchLimit = 64;
// A listener keeps at most this many server groups.
inline constexpr size_t kMaxServerGroups = 255;

struct SpeakerRecord {
  uint16_t clientId = 0;
  bool isTalker = false;
  int32_t talkPower = 0;
  int32_t whisperPower = 0;
  uint64_t channelId = 0;
  std::vector<uint16_t> mutedBy;  // sorted when longer than kLinearSearchLimit

  bool isMutedBy(uint16_t clientId) const;
};

struct ListenerRecord {
  uint16_t clientId = 0;
  uint8_t serverGroupCount = 0;  // 255 when the client has 256 or more groups
  uint8_t isChannelCommander = 0;
  int32_t neededWhisperPower = 0;
  uint64_t channelGroupId = 0;
  std::vector<uint64_t> serverGroups;  // serverGroupCount ids; sorted when longer than kLinearSearchLimit

  bool hasServerGroup(uint64_t groupId) const;
};

struct ChannelRecord {
  uint64_t channelId = 0;
  uint64_t parentId = 0;  // 0 for a top-level channel
  int32_t neededTalkPower = 0;
  bool forcedSilence = false;
  std::vector<std::shared_ptr<const ListenerRecord>> listeners;  // ascending client id; the snapshot's records
  // The same listeners' client ids in one array: the fan-out of a voice
  // packet reads only these, not a record per listener.
  std::vector<uint16_t> listenerIds;
  std::vector<uint64_t> subchannels;  // ascending
};

// Records by key, in one array sorted by key (lookups by bisection).
template <typename K, typename V>
class RecordMap {
 public:
  using Entry = std::pair<K, std::shared_ptr<const V>>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  const_iterator begin() const { return m_Entries.begin(); }
  const_iterator end() const { return m_Entries.end(); }
  size_t size() const { return m_Entries.size(); }
  bool empty() const { return m_Entries.empty(); }

  const_iterator find(K key) const {
    const auto it = lowerBound(key);
    return it != m_Entries.end() && it->first == key ? it : m_Entries.end();
  }
  size_t count(K key) const { return find(key) != end() ? 1 : 0; }
  // Throws std::out_of_range when `key` has no record.
  const std::shared_ptr<const V>& at(K key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("no record for the key");
    return it->second;
  }
  // The record slot of `key`, made (empty) when missing.
  std::shared_ptr<const V>& operator[](K key) {
    auto it = lowerBound(key);
    if (it == m_Entries.end() || it->first != key) it = m_Entries.insert(it, Entry{key, nullptr});
    return it->second;
  }
  void erase(K key) {
    const auto it = lowerBound(key);
    if (it != m_Entries.end() && it->first == key) m_Entries.erase(it);
  }

 private:
  typename std::vector<Entry>::iterator lowerBound(K key) {
    return std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                            [](const Entry& entry, K k) { return entry.first < k; });
  }
  const_iterator lowerBound(K key) const {
    return std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                            [](const Entry& entry, K k) { return entry.first < k; });
  }

  std::vector<Entry> m_Entries;
};

struct VoiceSnapshot {
  RecordMap<uint16_t, SpeakerRecord> speakers;
  RecordMap<uint16_t, ListenerRecord> listeners;
  RecordMap<uint64_t, ChannelRecord> channels;
};

// What the snapshot needs to know of one online client.
struct VoiceClientState {
  uint16_t clientId = 0;
  uint64_t channelId = 0;
  bool viaServerHandler = false;  // a voice client of this server's packet handler
  ClientType clientType = ClientType::Voice;
  bool away = false;
  bool inputMuted = false;
  bool inputHardware = true;
  bool outputMuted = false;
  bool outputHardware = true;
  bool isTalker = false;
  int32_t talkPower = 0;
  uint8_t isChannelCommander = 0;
  uint64_t channelGroupId = 0;
  std::string serverGroups;  // client_servergroups, comma separated
  std::vector<uint16_t> mutedBy;
  int32_t neededWhisperPower = 0;  // resolved i_client_needed_whisper_power
  int32_t whisperPower = 0;        // resolved i_client_whisper_power
};

// What the snapshot needs to know of one channel.
struct VoiceChannelState {
  uint64_t channelId = 0;
  uint64_t parentId = 0;
  int32_t neededTalkPower = 0;
  bool forcedSilence = false;
  std::vector<uint16_t> clientIds;  // clients in the channel
  std::vector<uint64_t> subchannels;
};

// The live tree the snapshot is built from; read under the server lock.
class VoiceSnapshotSource {
 public:
  virtual ~VoiceSnapshotSource() = default;
  virtual std::optional<VoiceClientState> voiceClient(uint16_t clientId) const = 0;
  virtual std::optional<VoiceChannelState> voiceChannel(uint64_t channelId) const = 0;
};

bool isSpeaker(const VoiceClientState& client);
bool isListener(const VoiceClientState& client);

// client_servergroups split at ","; a piece that is not a number gives 0. An
// empty text has no groups.
std::vector<uint64_t> readServerGroupIds(std::string_view text);

SpeakerRecord makeSpeakerRecord(const VoiceClientState& client);
ListenerRecord makeListenerRecord(const VoiceClientState& client);

// The next snapshot: `old` with the changed clients and channels rebuilt from
// `source`. Every changed client's current channel joins `changedChannels`,
// so its channel's listener list follows the client. A rebuilt channel lists
// the records of the next snapshot's listeners: a client whose voice state
// changes is marked changed (which keeps those current).
VoiceSnapshot buildVoiceSnapshot(const VoiceSnapshot& old, const std::unordered_set<uint16_t>& changedClients,
                                 std::unordered_set<uint64_t>& changedChannels, const VoiceSnapshotSource& source);

}  // namespace voice
