#pragma once
// The picture of a virtual server that the voice path reads without the
// server lock: who may speak, who may listen (server-wide, for whispers) and
// what each channel looks like with its listeners. A snapshot never changes
// once built; the server builds a new one from the old one and the clients
// and channels marked as changed, and publishes it in one step.
//
// Records are shared between successive snapshots (immutable, reference
// counted), so a rebuild copies only the map slots, never a record it did not
// touch.
//
// Threads: a published snapshot is read by any number of threads without a
// lock. buildVoiceSnapshot runs under the server lock, which keeps the
// source's tree consistent while it is read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  std::vector<ListenerRecord> listeners;  // ascending client id
  std::vector<uint64_t> subchannels;      // ascending
};

template <typename K, typename V>
using RecordMap = std::unordered_map<K, std::shared_ptr<const V>>;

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
  int32_t clientType = 0;         // client_type: 0 voice, 1 query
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
// so its channel's listener list follows the client.
VoiceSnapshot buildVoiceSnapshot(const VoiceSnapshot& old, const std::unordered_set<uint16_t>& changedClients,
                                 std::unordered_set<uint64_t>& changedChannels, const VoiceSnapshotSource& source);

}  // namespace voice
