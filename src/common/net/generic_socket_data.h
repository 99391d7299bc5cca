#pragma once
// Per-socket data a connection is given: the base, and the UDP form that the
// socket table, every received packet and every connection share.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>

class TransmissionReceiveBase;

class GenericSocketData {
 public:
  virtual ~GenericSocketData() = default;
  // Protocol family: 2 (IPv4) or 23 (IPv6). The base has none; asking it is
  // a programming error that ends the process.
  virtual int32_t get_protocol() const;
};

// Shared by the socket table (one reference), every IncomingPacket received
// on the socket and every Connection talking through it; the socket lives
// as long as any of them.
class UDPSocketData : public GenericSocketData {
 public:
  UDPSocketData(std::shared_ptr<boost::asio::ip::udp::socket> socket, int32_t protocol, bool boundToAny)
      : m_Socket(std::move(socket)), m_Protocol(protocol), m_BoundToAny(boundToAny) {}

  int32_t get_protocol() const override { return m_Protocol; }

  std::shared_ptr<boost::asio::ip::udp::socket> m_Socket;
  std::shared_mutex m_ReceiverLock;                   // guards m_pReceiver
  TransmissionReceiveBase* m_pReceiver = nullptr;     // not owned; cleared on detach
  const int32_t m_Protocol;                           // 2 or 23
  const bool m_BoundToAny;                            // bound to 0.0.0.0 or ::
};
