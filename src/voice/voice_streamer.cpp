/*
 * Pulls decoded audio from each talker that is due and gives it to the host's callbacks. Packet
 * threads enter talkers through addTalker; runPass does the rest, decoding under m_Lock but
 * delivering audio and removing decoders after releasing it. Retiring spans two passes: one marks
 * the talker and removes its Decode, the next unlinks its record.
 */
#include "voice/voice_streamer.h"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <vector>

#include "voice/decode_manager.h"

#include "common/time/steady_clock.h"
#include "thread/signal_stack.h"

namespace {

// A frame waiting for the host's callback.
struct PendingFrame {
  uint64_t serverId = 0;
  uint16_t clientId = 0;
  DecodedFrame frame;
};

// A clock that went backwards counts as elapsed, so no talker waits for it to catch up. With start
// 1000 and interval 20, 1019 is too early, while 1020 and 990 both pass.
bool elapsed(uint64_t now, uint64_t start, uint64_t interval) { return now < start || now >= start + interval; }

// Best effort: real-time scheduling needs a privilege the process may not
// have; refused, the thread keeps its normal priority.
void raisePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

VoiceStreamer::VoiceStreamer(const VoiceCallbacks& callbacks, VoiceStreamerTiming timing)
    : m_Callbacks(callbacks), m_Timing(std::move(timing)) {
  if (!m_Timing.now) m_Timing.now = steadyNowMs;
  if (!m_Timing.sleep) m_Timing.sleep = [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Started last, since run() uses the clock and the sleep set above.
  if (m_Timing.startThread) m_Thread = startThread([this] { run(); });
}

VoiceStreamer::~VoiceStreamer() { stop(); }

void VoiceStreamer::stop() {
  m_Stop = true;
  // When stop() is called from a callback on the streamer's own thread, a join would wait for
  // itself; the loop then ends after the current pass.
  if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
  LockGuard lock(m_Lock);
  m_Stopped = true;
}

size_t VoiceStreamer::talkerCount() {
  LockGuard lock(m_Lock);
  return m_Talkers.size();
}

bool VoiceStreamer::addTalker(uint64_t serverId, int32_t key, float, bool, DecodeBase* decoder, int32_t) {
  // The host hears of the talker while the lock is held, so that a stop
  // waiting for the lock knows no callback follows it.
  LockGuard lock(m_Lock);
  if (m_Stopped) return false;
  const uint64_t now = m_Timing.now();
  m_Talkers.push_back(StreamTalker{decoder, serverId, key, now, now, false});
  if (m_Callbacks.onTalkerAdded != nullptr) m_Callbacks.onTalkerAdded(serverId, static_cast<uint16_t>(key));
  return true;
}

void VoiceStreamer::run() {
  raisePriority();
  while (!m_Stop) {
    runPass();
    m_Timing.sleep(kPassPauseMs);
  }
}

void VoiceStreamer::runPass() {
  std::vector<PendingFrame> frames;
  std::vector<StreamTalker*> marked;
  {
    LockGuard lock(m_Lock);
    // The Decode of a marked talker may be gone, so its record must be unlinked before the loop
    // uses the decoder pointer.
    m_Talkers.remove_if([](const StreamTalker& talker) { return talker.marked; });
    for (StreamTalker& talker : m_Talkers) {
      const uint64_t now = m_Timing.now();
      if (!elapsed(now, talker.nextServeMs, kPullIntervalMs)) continue;
      // Holds the time of this pull; the next one is due kPullIntervalMs later.
      talker.nextServeMs = now;
      DecodedFrame frame = talker.decoder->decodeFrame(1);
      if (!frame.silent) talker.lastAudioMs = now;
      // An empty buffer alone is not enough, since the next packet may just be late. Either the
      // burst has ended or no real audio has come for kSilentRetireMs, which also covers a lost
      // end marker.
      if (frame.bufferEmpty && (frame.talkEnded || elapsed(now, talker.lastAudioMs, kSilentRetireMs))) {
        talker.marked = true;
        marked.push_back(&talker);
      }
      // Whisper key -7 and voice key 7 both reach the host as client 7.
      frames.push_back({talker.serverId, static_cast<uint16_t>(std::abs(talker.key)), std::move(frame)});
    }
  }
  for (PendingFrame& pending : frames) {
    if (m_Callbacks.onVoiceData != nullptr) {
      const DecodedFrame& f = pending.frame;
      // The size is passed in bytes: 960 samples give 1920.
      m_Callbacks.onVoiceData(pending.serverId, pending.clientId, f.samples.data(),
                              static_cast<int>(f.samples.size() * sizeof(int16_t)), static_cast<int>(f.sampleRate));
    }
    pending.frame.samples = {};
  }
  // Only this thread unlinks talkers, so the marked records stay valid here.
  for (StreamTalker* talker : marked) {
    if (m_pDecodeManager == nullptr || m_pDecodeManager->removeDecoder(talker->serverId, talker->key)) {
      if (m_Callbacks.onTalkerRemoved != nullptr)
        m_Callbacks.onTalkerRemoved(talker->serverId, static_cast<uint16_t>(std::abs(talker->key)));
    } else {
      LockGuard lock(m_Lock);
      talker->marked = false;  // audio arrived meanwhile
    }
  }
}
