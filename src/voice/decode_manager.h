#pragma once
// One Decode per talker (virtual server id, client id; a whisper stream of a
// client is a talker of its own under the negated id), fed with copies of
// the voice and whisper packets that the servers forward.
//
// Threads: addVoicePacket runs on the UDP I/O threads, removeDecoder on the
// voice streamer's thread. m_Lock guards only the map; Decode calls and the
// playback sink run outside it, and the shared reference taken under it
// keeps a Decode alive during addPacket. Nothing under it comes back here,
// so it is a plain mutex.

#include <cstdint>
#include <map>
#include <memory>

#include "common/packet/incoming_packet.h"
#include "thread/mutex.h"
#include "voice/decode.h"
#include "voice/playback_base.h"

class DecodeManager {
 public:
  // The sink is required; it is kept alive as long as the manager.
  DecodeManager(std::shared_ptr<PlaybackBase> playback, VoiceClock clock);
  virtual ~DecodeManager() = default;
  DecodeManager(const DecodeManager&) = delete;
  DecodeManager& operator=(const DecodeManager&) = delete;

  // Takes a copy of a received voice or whisper packet.
  void addVoicePacket(uint64_t serverId, std::unique_ptr<IncomingPacket> packet) EXCLUDES(m_Lock);
  // Asked once per new talker (with its first packet).
  virtual bool acceptTalker(int32_t key, uint64_t serverId, const IncomingPacket& first, float& volume, int32_t& value,
                            bool& flag) = 0;
  // True when the talker's Decode is gone (removed now, or absent); false
  // while it still holds queued audio.
  virtual bool removeDecoder(uint64_t serverId, int32_t key) EXCLUDES(m_Lock);

  size_t talkerCount(uint64_t serverId) EXCLUDES(m_Lock);

 private:
  using TalkerMap = std::map<int32_t, std::shared_ptr<Decode>>;

  Mutex m_Lock;
  std::map<uint64_t, TalkerMap> m_Decoders GUARDED_BY(m_Lock);
  std::shared_ptr<PlaybackBase> m_pPlaybackBase;
  bool m_NarrowbandOutput = false;
  bool m_SpeexEnhancement = true;
  VoiceClock m_Clock;
};

// The server's decoder: accepts every talker at full volume.
class DecodeManagerServer : public DecodeManager {
 public:
  using DecodeManager::DecodeManager;
  bool acceptTalker(int32_t key, uint64_t serverId, const IncomingPacket& first, float& volume, int32_t& value,
                    bool& flag) override;
};
