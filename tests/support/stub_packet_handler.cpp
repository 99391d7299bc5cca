/*
 * Stores what the handler is built with and detaches it from its UDP server on stop or
 * destruction.
 */
#include "support/stub_packet_handler.h"

#include <utility>

#include "common/net/udp_server.h"

StubServerPacketHandler::StubServerPacketHandler(UDPServer& udpServer, std::vector<std::string> addresses,
                                                 uint16_t port)
    : QuietTransmission(true), m_UdpServer(udpServer), m_Addresses(std::move(addresses)), m_Port(port) {}

// The members still exist here, which matters because detachReceiver is handed this object.
StubServerPacketHandler::~StubServerPacketHandler() { stop(); }

void StubServerPacketHandler::stop() {
  // Detaching twice finds no sockets the second time.
  m_UdpServer.detachReceiver(this);
  m_Running = false;
}
