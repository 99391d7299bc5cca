#pragma once
// The voice streamer: adopts every new talker of the DecodeManager, pulls
// one 20 ms frame from each on its own thread, hands the frames to the
// host's voice callback, and retires talkers that fell silent.
//
// Threads: addTalker runs on the UDP I/O threads, everything else on the
// streamer's thread. m_Lock guards m_Talkers and m_Stopped; decoding runs
// under it, the host callbacks and DecodeManager::removeDecoder outside it,
// except the host's onTalkerAdded, which must not call back into the
// library (so the lock is a plain one).
// A talker refers to its Decode without owning it: only removeDecoder, called
// here for talkers already marked, can destroy it, and a marked talker is
// unlinked before the next pull.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <thread>

#include "thread/mutex.h"
#include "voice/decode.h"
#include "voice/playback_base.h"

class DecodeManager;

// The host's entries; each is skipped when empty.
struct VoiceCallbacks {
  void (*onVoiceData)(uint64_t serverId, uint16_t clientId, const int16_t* samples, int byteLength,
                      int sampleRate) = nullptr;
  void (*onTalkerAdded)(uint64_t serverId, uint16_t clientId) = nullptr;
  void (*onTalkerRemoved)(uint64_t serverId, uint16_t clientId) = nullptr;
};

struct VoiceStreamerTiming {
  VoiceClock now;                          // steady milliseconds
  std::function<void(uint64_t ms)> sleep;  // the pause between passes
  bool startThread = true;                 // false: the caller drives runPass
};

class VoiceStreamer : public PlaybackBase {
 public:
  static constexpr uint64_t kPullIntervalMs = 20;
  static constexpr uint64_t kPassPauseMs = 10;
  static constexpr uint64_t kSilentRetireMs = 80;

  VoiceStreamer(const VoiceCallbacks& callbacks, VoiceStreamerTiming timing);
  ~VoiceStreamer() override;
  VoiceStreamer(const VoiceStreamer&) = delete;
  VoiceStreamer& operator=(const VoiceStreamer&) = delete;

  void setDecodeManager(DecodeManager* manager) { m_pDecodeManager = manager; }
  bool addTalker(uint64_t serverId, int32_t key, float volume, bool flag, DecodeBase* decoder, int32_t value) override;
  // Ends the thread; no callback runs once this returns, and later talkers
  // are refused.
  void stop();
  // One pass of the thread's loop.
  void runPass();
  size_t talkerCount();

 private:
  struct StreamTalker {
    DecodeBase* decoder = nullptr;
    uint64_t serverId = 0;
    int32_t key = 0;
    uint64_t nextServeMs = 0;
    uint64_t lastAudioMs = 0;
    bool marked = false;
  };
  void run();

  DecodeManager* m_pDecodeManager = nullptr;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
  Mutex m_Lock;
  std::list<StreamTalker> m_Talkers GUARDED_BY(m_Lock);
  bool m_Stopped GUARDED_BY(m_Lock) = false;
  VoiceCallbacks m_Callbacks;
  VoiceStreamerTiming m_Timing;
};
