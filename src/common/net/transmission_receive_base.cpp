#include "common/net/transmission_receive_base.h"

#include "common/packet/incoming_packet.h"

void TransmissionReceiveBase::onDatagramReceived(std::unique_ptr<IncomingPacket> packet) { packet.reset(); }
