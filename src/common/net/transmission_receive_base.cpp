#include "common/net/transmission_receive_base.h"

#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"

void TransmissionReceiveBase::onDatagramReceived(std::unique_ptr<IncomingPacket> packet) { packet.reset(); }

void TransmissionReceiveBase::sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                                              uint64_t serverId) {
  for (size_t i = 0; i < count; ++i) sendPacket(std::make_unique<OutgoingVoicePacket>(voice, receivers[i]), serverId);
}
