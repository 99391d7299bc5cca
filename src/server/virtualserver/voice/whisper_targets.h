#pragma once
// Who a whisper reaches, read from a voice snapshot: the listeners of a
// scope around the talker's channel that pass a target type's filter, or
// the clients and channels an old-style whisper names. A listener is
// eligible when the talker's whisper power reaches its needed whisper power
// and it is not the talker; an eligible listener that muted the talker
// receives nothing but still counts as seen.
//
// Threads: pure functions over an immutable snapshot; any thread.

#include <cstdint>
#include <vector>

#include "server/virtualserver/voice/voice_snapshot.h"

namespace voice {

struct WhisperTargets {
  std::vector<uint16_t> ids;  // receivers, in visiting order (old style: ascending, once each)
  bool sawEligible = false;
};

const ChannelRecord* findChannelRecord(const VoiceSnapshot& snapshot, uint64_t channelId);

// New style. Types: 0 server group, 1 channel group, 2 channel commanders,
// 3 all. Modes relative to the talker's channel: 0 the whole server, 1 the
// channel, 2 its parent, 3 all its ancestors, 4 it and its subtree, 5 the
// subtree of its top-level channel, 6 its direct subchannels. Other types
// and modes have no targets. Subtrees are walked listeners first, then
// subchannels in ascending id, depth first.
WhisperTargets collectWhisperTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                     const ChannelRecord& talkerChannel, uint8_t type, uint8_t mode, uint64_t targetId);

// Old style: listeners named directly and every listener of the named
// channels.
WhisperTargets collectWhisperListTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                         const std::vector<uint16_t>& clients, const std::vector<uint64_t>& channels);

}  // namespace voice
