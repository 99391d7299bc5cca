/*
 * Decides which client ids receive a whisper by walking a voice snapshot and passing candidate
 * listeners through one shared eligibility check. Each collect function creates an empty result
 * and a Collector that writes into it by reference, then feeds it listeners. collectWhisperTargets
 * leaves the walk to collectScope, which picks channels by mode and filters by type.
 * collectWhisperListTargets looks up the named ids itself and removes duplicates at the end.
 */
#include "server/virtualserver/voice/whisper_targets.h"

#include <algorithm>

namespace voice {

// The returned pointer is owned by the snapshot's map, so the caller must keep the snapshot alive
// while using it. An unknown id gives null.
const ChannelRecord* findChannelRecord(const VoiceSnapshot& snapshot, uint64_t channelId) {
  const auto it = snapshot.channels.find(channelId);
  return it == snapshot.channels.end() ? nullptr : it->second.get();
}

namespace {

// Applies the eligibility rule while the targets are collected.
struct Collector {
  const SpeakerRecord& talker;
  WhisperTargets& out;

  void consider(const ListenerRecord& listener) {
    // Equal power is enough: whisper power 50 reaches a listener that needs 50, while 49 does not.
    if (listener.clientId == talker.clientId || talker.whisperPower < listener.neededWhisperPower) return;
    // Set before the mute test, so empty ids with sawEligible true means that everyone in reach
    // muted the talker, not that nobody was in reach.
    out.sawEligible = true;
    if (!talker.isMutedBy(listener.clientId)) out.ids.push_back(listener.clientId);
  }
};

// targetId matters only for the two group types; the other types ignore it.
bool matchesType(const ListenerRecord& listener, WhisperTargetType type, uint64_t targetId) {
  switch (type) {
    case WhisperTargetType::ServerGroup:
      return listener.hasServerGroup(targetId);
    case WhisperTargetType::ChannelGroup:
      return listener.channelGroupId == targetId;
    case WhisperTargetType::ChannelCommander:
      return listener.isChannelCommander != 0;
    default:
      return true;
  }
}

void addChannelListeners(const ChannelRecord& channel, WhisperTargetType type, uint64_t targetId, Collector& out) {
  for (const auto& listener : channel.listeners) {
    if (matchesType(*listener, type, targetId)) out.consider(*listener);
  }
}

// The channel's listeners, then its subchannels in ascending id, depth first.
void addChannelTreeListeners(const VoiceSnapshot& snapshot, uint64_t channelId, WhisperTargetType type,
                             uint64_t targetId, Collector& out) {
  const ChannelRecord* channel = findChannelRecord(snapshot, channelId);
  // A subchannel id without a record drops that branch only; its siblings are still visited.
  if (channel == nullptr) return;
  addChannelListeners(*channel, type, targetId, out);
  // The recursion ends only because subchannel lists form a tree; a channel listed below itself
  // would never finish.
  for (uint64_t sub : channel->subchannels) addChannelTreeListeners(snapshot, sub, type, targetId, out);
}

// Listeners of the mode's scope (relative to the talker's channel) that pass
// the type's filter.
void collectScope(const VoiceSnapshot& snapshot, WhisperTargetType type, WhisperTargetMode mode, uint64_t targetId,
                  const ChannelRecord& own, Collector& out) {
  // matchesType accepts every type it has no case for, so values above All must be turned away
  // here or they would reach the whole scope.
  if (type > WhisperTargetType::All) return;
  switch (mode) {
    case WhisperTargetMode::Server:
      // The map is unordered, so in this mode the receivers come in no particular order.
      for (const auto& [id, listener] : snapshot.listeners) {
        if (matchesType(*listener, type, targetId)) out.consider(*listener);
      }
      return;
    case WhisperTargetMode::Channel:
      addChannelListeners(own, type, targetId, out);
      return;
    case WhisperTargetMode::ParentChannel:
      if (const ChannelRecord* parent = own.parentId != 0 ? findChannelRecord(snapshot, own.parentId) : nullptr) {
        addChannelListeners(*parent, type, targetId, out);
      }
      return;
    case WhisperTargetMode::AllParentChannels:
      // Starts at the parent, so the talker's own channel is left out. For channel 7 under 3 under
      // 1 it visits 3, then 1, and stops at parent 0. If an ancestor has no record, the listeners
      // gathered so far are kept.
      for (uint64_t id = own.parentId; id != 0;) {
        const ChannelRecord* ancestor = findChannelRecord(snapshot, id);
        if (ancestor == nullptr) return;
        addChannelListeners(*ancestor, type, targetId, out);
        id = ancestor->parentId;
      }
      return;
    case WhisperTargetMode::ChannelAndSubchannels:
      addChannelTreeListeners(snapshot, own.channelId, type, targetId, out);
      return;
    case WhisperTargetMode::WholeTopLevelTree: {
      const ChannelRecord* top = &own;
      // Climbs to the root before collecting anything, so a gap in the parent chain gives no
      // targets at all.
      while (top->parentId != 0) {
        top = findChannelRecord(snapshot, top->parentId);
        if (top == nullptr) return;
      }
      addChannelTreeListeners(snapshot, top->channelId, type, targetId, out);
      return;
    }
    case WhisperTargetMode::DirectSubchannels:
      for (uint64_t sub : own.subchannels) {
        if (const ChannelRecord* channel = findChannelRecord(snapshot, sub)) {
          addChannelListeners(*channel, type, targetId, out);
        }
      }
      return;
    default:
      return;
  }
}

}  // namespace

WhisperTargets collectWhisperTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                     const ChannelRecord& talkerChannel, WhisperTargetType type, WhisperTargetMode mode,
                                     uint64_t targetId) {
  WhisperTargets targets;
  Collector collector{talker, targets};
  collectScope(snapshot, type, mode, targetId, talkerChannel, collector);
  return targets;
}

WhisperTargets collectWhisperListTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                         const std::vector<uint16_t>& clients, const std::vector<uint64_t>& channels) {
  WhisperTargets targets;
  Collector collector{talker, targets};
  // Ids that are not in the snapshot are skipped silently.
  for (uint16_t id : clients) {
    const auto it = snapshot.listeners.find(id);
    if (it != snapshot.listeners.end()) collector.consider(*it->second);
  }
  for (uint64_t id : channels) {
    if (const ChannelRecord* channel = findChannelRecord(snapshot, id)) {
      for (const auto& listener : channel->listeners) collector.consider(*listener);
    }
  }
  // A client can be named directly and also sit in a named channel. Client 5 plus a channel
  // holding 3 and 5 gives 5, 3, 5; sorting makes the repeats adjacent, as std::unique needs, and
  // 3, 5 remain.
  std::sort(targets.ids.begin(), targets.ids.end());
  targets.ids.erase(std::unique(targets.ids.begin(), targets.ids.end()), targets.ids.end());
  return targets;
}

}  // namespace voice
