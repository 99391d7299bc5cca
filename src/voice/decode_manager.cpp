/*
 * Routes each received voice or whisper packet to its talker's Decode, creating one on the first
 * packet. A new Decode enters the map before the playback sink has adopted it, so packets arriving
 * meanwhile on other threads join it instead of creating a second one. If the talker is refused,
 * the entry is taken out again; after adoption it stays until removeDecoder finds it drained.
 */
#include "voice/decode_manager.h"

#include <string>

#include "common/time/steady_clock.h"
#include "log/log.h"
#include "voice/voice_packet_fields.h"

namespace {
constexpr const char* kChannel = "DecodeMgr";
}

DecodeManager::DecodeManager(std::shared_ptr<PlaybackBase> playback, VoiceClock clock)
    : m_pPlaybackBase(std::move(playback)), m_Clock(clock ? std::move(clock) : VoiceClock(steadyNowMs)) {
  KL3_ASSERT(m_pPlaybackBase, kChannel, "");
}

void DecodeManager::addVoicePacket(uint64_t serverId, std::unique_ptr<IncomingPacket> packet) {
  // The header check comes first because the codec byte is read below without a length check of
  // its own.
  if (!packet || !hasVoiceHeader(*packet)) return;
  const uint8_t type = packet->getType();
  if (type != VOICE && type != VOICE_WHISPER) return;
  const int32_t key = voiceTalkerKeyOf(*packet);
  std::shared_ptr<Decode> decode;
  bool fresh = false;
  {
    LockGuard lock(m_Lock);
    TalkerMap& talkers = m_Decoders[serverId];
    auto found = talkers.find(key);
    if (found != talkers.end()) {
      decode = found->second;
    } else {
      decode = std::make_shared<Decode>(voiceCodecOf(*packet), m_NarrowbandOutput, m_SpeexEnhancement, m_Clock);
      talkers.emplace(key, decode);
      fresh = true;
    }
  }
  if (!fresh) {
    decode->addPacket(std::move(packet));
    return;
  }
  // A first packet without voice data opens no talker; its entry is erased below.
  if (packet->getVoiceDataSize() != 0) {
    float volume = 0;
    int32_t value = 0;
    bool flag = false;
    // acceptTalker has to run first, as it fills the values that addTalker receives.
    if (acceptTalker(key, serverId, *packet, volume, value, flag) &&
        m_pPlaybackBase->addTalker(serverId, key, volume, flag, decode.get(), value)) {
      decode->addPacket(std::move(packet));
      return;
    }
  }
  LockGuard lock(m_Lock);
  TalkerMap& talkers = m_Decoders[serverId];
  auto found = talkers.find(key);
  // Erases only the Decode made by this call, as the entry may have changed while the lock was
  // free.
  if (found != talkers.end() && found->second == decode) talkers.erase(found);
}

bool DecodeManager::removeDecoder(uint64_t serverId, int32_t key) {
  LockGuard lock(m_Lock);
  auto server = m_Decoders.find(serverId);
  if (server == m_Decoders.end()) {
    logMessage("removing an invalid client", LOG_CRITICAL, kChannel, 0);
    return true;
  }
  auto found = server->second.find(key);
  if (found == server->second.end()) {
    logMessage("clID = '" + std::to_string(key) + "'", LOG_DEBUG, "", 0);
    logMessage("removing an invalid client.", LOG_ERROR, kChannel, 0);
    return true;
  }
  // Tested under m_Lock, so no thread can look the talker up between this test and the erase.
  if (found->second->bufferedSpan() != 0) return false;
  server->second.erase(found);
  return true;
}

size_t DecodeManager::talkerCount(uint64_t serverId) {
  LockGuard lock(m_Lock);
  auto server = m_Decoders.find(serverId);
  return server == m_Decoders.end() ? 0 : server->second.size();
}

bool DecodeManagerServer::acceptTalker(int32_t, uint64_t, const IncomingPacket&, float& volume, int32_t& value,
                                       bool& flag) {
  volume = 1.0f;
  value = 100;
  flag = false;
  return true;
}
