// The copy of forwarded voice for the host's decoder. Only a host that asks
// for decoded voice attaches one; without it the voice path reads one flag.

#include <memory>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "server/virtualserver/base/virtualserverbase.h"
#include "voice/decode_manager.h"

void VirtualServerBase::setVoiceCopySink(std::shared_ptr<DecodeManager> sink) {
  const bool present = sink != nullptr;
  m_VoiceCopySink.store(std::move(sink));
  m_HasVoiceCopySink.store(present, std::memory_order_release);
}

void VirtualServerBase::copyToVoiceSink(const IncomingPacket& packet) {
  if (!m_HasVoiceCopySink.load(std::memory_order_relaxed)) return;
  const std::shared_ptr<DecodeManager> sink = m_VoiceCopySink.load();
  if (!sink) return;
  std::vector<uint8_t> bytes(packet.data(), packet.data() + packet.getPacketSize());
  auto copy = std::make_unique<IncomingPacket>(std::move(bytes), nullptr, packet.getSocketId(), packet.getPeer());
  copy->setState(IncomingPacket::DECRYPTED);
  sink->addVoicePacket(getServerID(), std::move(copy));
}
