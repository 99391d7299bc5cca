// Decoded voice for a host that asks for it. kl3server passes no voice
// callback, so it never makes the streamer thread or a decoder, and its
// servers forward voice without making copies.

#include "server/manager/virtualservermanager.h"

void VirtualServerManager::startVoiceDecoding() {
  if (m_Callbacks.onVoiceData == nullptr) return;
  VoiceCallbacks callbacks;
  callbacks.onVoiceData = m_Callbacks.onVoiceData;
  callbacks.onTalkerAdded = m_Callbacks.onTalkerAdded;
  callbacks.onTalkerRemoved = m_Callbacks.onTalkerRemoved;
  m_VoiceStreamer = std::make_shared<VoiceStreamer>(callbacks, VoiceStreamerTiming{});
  m_VoiceDecoder = std::make_shared<DecodeManagerServer>(m_VoiceStreamer, VoiceClock{});
  m_VoiceStreamer->setDecodeManager(m_VoiceDecoder.get());
}

void VirtualServerManager::stopVoiceDecoding() {
  // The servers are stopped; a UDP thread still inside the voice path keeps
  // the decoder alive through its own reference, and the stopped streamer
  // turns its talkers away, so no host callback runs after this.
  if (m_VoiceStreamer) m_VoiceStreamer->stop();
  m_VoiceDecoder.reset();
  m_VoiceStreamer.reset();
}
