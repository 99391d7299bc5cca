#include "support/stub_packet_handler.h"

#include <utility>

#include "common/net/udp_server.h"
#include "common/packet/outgoing_packet.h"

StubServerPacketHandler::StubServerPacketHandler(UDPServer& udpServer, std::vector<std::string> addresses,
                                                 uint16_t port)
    : TransmissionReceiveBase(true), m_UdpServer(udpServer), m_Addresses(std::move(addresses)), m_Port(port) {}

StubServerPacketHandler::~StubServerPacketHandler() { stop(); }

void StubServerPacketHandler::stop() {
  // Detaching twice finds no sockets the second time.
  m_UdpServer.detachReceiver(this);
  m_Running = false;
}

void StubServerPacketHandler::sendPacket(std::unique_ptr<OutgoingPacket>, uint64_t) {}
