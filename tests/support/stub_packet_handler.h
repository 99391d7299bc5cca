#pragma once
// A packet handler that binds the voice port and drops every datagram: it
// keeps the port of a virtual server held while the client protocol is not
// attached, and gives tests a receiver with real sockets.
//
// Threads: the running flag is atomic; the rest is fixed at construction.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/quiet_transmission.h"
#include "server/net/packet_handler.h"

class StubServerPacketHandler : public QuietTransmission, public VirtualServerPacketHandler {
 public:
  StubServerPacketHandler(UDPServer& udpServer, std::vector<std::string> addresses, uint16_t port);
  ~StubServerPacketHandler() override;

  TransmissionReceiveBase& receiver() override { return *this; }
  UDPServer& udpServer() override { return m_UdpServer; }
  const std::vector<std::string>& listenAddresses() const override { return m_Addresses; }
  uint16_t voicePort() const override { return m_Port; }
  void setCallbacks(KeyManager* serverKeys) override { m_ServerKeys = serverKeys; }
  void startRunning() override { m_Running = true; }
  void stop() override;
  size_t connectionCount() override { return 0; }

  bool running() const { return m_Running; }
  KeyManager* serverKeys() const { return m_ServerKeys; }

  // Receive side (QuietTransmission): no connections, so nothing is kept
  // or sent.

 private:
  UDPServer& m_UdpServer;
  const std::vector<std::string> m_Addresses;
  const uint16_t m_Port;
  KeyManager* m_ServerKeys = nullptr;
  std::atomic<bool> m_Running{false};
};
