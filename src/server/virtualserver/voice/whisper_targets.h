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

#include "common/packet/packet_types.h"
#include "server/virtualserver/voice/voice_snapshot.h"

namespace voice {

struct WhisperTargets {
  std::vector<uint16_t> ids;  // receivers, in visiting order (old style: ascending, once each)
  bool sawEligible = false;
};

const ChannelRecord* findChannelRecord(const VoiceSnapshot& snapshot, uint64_t channelId);

// New style: the listeners of the mode's scope (relative to the talker's
// channel) that pass the type's filter. Type and mode values without a name
// have no targets. Subtrees are walked listeners first, then subchannels in
// ascending id, depth first.
WhisperTargets collectWhisperTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                     const ChannelRecord& talkerChannel, WhisperTargetType type, WhisperTargetMode mode,
                                     uint64_t targetId);

// Old style: listeners named directly and every listener of the named
// channels.
WhisperTargets collectWhisperListTargets(const VoiceSnapshot& snapshot, const SpeakerRecord& talker,
                                         const std::vector<uint16_t>& clients, const std::vector<uint64_t>& channels);

}  // namespace voice
