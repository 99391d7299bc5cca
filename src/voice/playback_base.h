#pragma once
// Where DecodeManager offers each new talker: the voice streamer in the
// server.

#include <cstdint>

class DecodeBase;

class PlaybackBase {
 public:
  virtual ~PlaybackBase() = default;
  // Adopts a talker (server id, key = client id, negated for whisper). The
  // decoder stays owned by the DecodeManager. False: not adopted.
  virtual bool addTalker(uint64_t serverId, int32_t key, float volume, bool flag, DecodeBase* decoder,
                         int32_t value) = 0;
};
