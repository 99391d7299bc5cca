/*
 * Turns the live state of clients and channels into the immutable records that the voice path
 * reads. Changed clients are filtered into speaker and listener records first, and channel records
 * are then assembled from those listeners, so a channel shares its listener records with the
 * server-wide table. Id lists inside the records are prepared at build time for the membership
 * tests that run later for each packet or target.
 */
#include "server/virtualserver/voice/voice_snapshot.h"

#include <algorithm>
#include <system_error>

#include "common/text/number_conversions.h"

namespace voice {

namespace {

template <typename T>
bool containsId(const std::vector<T>& ids, T id) {
  // Both helpers must test the same limit: a list of 64 ids stays in its given order and is
  // scanned, while one of 65 has to be sorted already or the bisection would miss ids.
  if (ids.size() > kLinearSearchLimit) return std::binary_search(ids.begin(), ids.end(), id);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <typename T>
void sortWhenLong(std::vector<T>& ids) {
  if (ids.size() > kLinearSearchLimit) std::sort(ids.begin(), ids.end());
}

}  // namespace

bool SpeakerRecord::isMutedBy(uint16_t id) const { return containsId(mutedBy, id); }

bool ListenerRecord::hasServerGroup(uint64_t groupId) const { return containsId(serverGroups, groupId); }

// Talk power plays no part here, as it depends on the channel and is compared for each packet. A
// client that fails this test gets no speaker record, so its voice and whisper packets are dropped
// at the lookup.
bool isSpeaker(const VoiceClientState& client) {
  return client.viaServerHandler && !client.away && !client.inputMuted && client.inputHardware;
}

bool isListener(const VoiceClientState& client) {
  return client.viaServerHandler && client.clientType == ClientType::Voice && !client.outputMuted &&
         client.outputHardware;
}

std::vector<uint64_t> readServerGroupIds(std::string_view text) {
  std::vector<uint64_t> ids;
  if (text.empty()) return ids;
  for (;;) {
    const size_t comma = text.find(',');
    std::error_code ec;
    // For the last piece comma is npos, so substr takes the rest of the text. "6,x,8" gives 6, 0,
    // 8: a bad piece keeps its place in the list.
    const uint64_t id = strings::to_uint64(text.substr(0, comma), ec);
    ids.push_back(ec ? 0 : id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

SpeakerRecord makeSpeakerRecord(const VoiceClientState& client) {
  SpeakerRecord record;
  record.clientId = client.clientId;
  record.isTalker = client.isTalker;
  record.talkPower = client.talkPower;
  record.whisperPower = client.whisperPower;
  record.channelId = client.channelId;
  record.mutedBy = client.mutedBy;
  sortWhenLong(record.mutedBy);
  return record;
}

ListenerRecord makeListenerRecord(const VoiceClientState& client) {
  ListenerRecord record;
  record.clientId = client.clientId;
  record.isChannelCommander = client.isChannelCommander;
  record.neededWhisperPower = client.neededWhisperPower;
  record.channelGroupId = client.channelGroupId;
  record.serverGroups = readServerGroupIds(client.serverGroups);
  // Cut before the count is narrowed to 8 bits, where 256 would wrap to 0, and before sorting, so
  // the groups kept are the first 255 in the text's order.
  if (record.serverGroups.size() > kMaxServerGroups) record.serverGroups.resize(kMaxServerGroups);
  record.serverGroupCount = static_cast<uint8_t>(record.serverGroups.size());
  sortWhenLong(record.serverGroups);
  return record;
}

namespace {

ChannelRecord makeChannelRecord(VoiceChannelState channel, const RecordMap<uint16_t, ListenerRecord>& listeners) {
  ChannelRecord record;
  record.channelId = channel.channelId;
  record.parentId = channel.parentId;
  record.neededTalkPower = channel.neededTalkPower;
  record.forcedSilence = channel.forcedSilence;
  std::sort(channel.clientIds.begin(), channel.clientIds.end());
  record.listeners.reserve(channel.clientIds.size());
  record.listenerIds.reserve(channel.clientIds.size());
  for (uint16_t id : channel.clientIds) {
    const auto it = listeners.find(id);
    // Clients without a listener record are skipped in both arrays, which keeps listeners[i] and
    // listenerIds[i] on the same client.
    if (it == listeners.end()) continue;
    record.listeners.push_back(it->second);
    record.listenerIds.push_back(id);
  }
  record.subchannels = channel.subchannels;
  std::sort(record.subchannels.begin(), record.subchannels.end());
  return record;
}

}  // namespace

VoiceSnapshot buildVoiceSnapshot(const VoiceSnapshot& old, const std::unordered_set<uint16_t>& changedClients,
                                 std::unordered_set<uint64_t>& changedChannels, const VoiceSnapshotSource& source) {
  VoiceSnapshot next = old;
  for (uint16_t id : changedClients) {
    std::optional<VoiceClientState> client = source.voiceClient(id);
    if (!client) {
      next.speakers.erase(id);
      next.listeners.erase(id);
      continue;
    }
    // Only the channel the client is in now is added. After a move or a departure the caller must
    // have marked the channel left behind, or its old record keeps listing the client.
    changedChannels.insert(client->channelId);
    if (isSpeaker(*client)) {
      next.speakers[id] = std::make_shared<const SpeakerRecord>(makeSpeakerRecord(*client));
    } else {
      next.speakers.erase(id);
    }
    if (isListener(*client)) {
      next.listeners[id] = std::make_shared<const ListenerRecord>(makeListenerRecord(*client));
    } else {
      next.listeners.erase(id);
    }
  }
  // Runs after the client loop because it needs the finished listener table and the channels added
  // there.
  for (uint64_t id : changedChannels) {
    std::optional<VoiceChannelState> channel = source.voiceChannel(id);
    if (channel) {
      next.channels[id] = std::make_shared<const ChannelRecord>(makeChannelRecord(std::move(*channel), next.listeners));
    } else {
      next.channels.erase(id);
    }
  }
  return next;
}

}  // namespace voice
