#pragma once
// Per-socket data a connection is given: the base, and the UDP form that the
// socket table, every received packet and every connection share.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "thread/mutex.h"

class TransmissionReceiveBase;

class GenericSocketData {
 public:
  virtual ~GenericSocketData() = default;
  // Protocol family: 2 (IPv4) or 23 (IPv6). The base has none; asking it is
  // a programming error that ends the process.
  virtual int32_t get_protocol() const;
};

// The sockets bound to one local endpoint (one per I/O thread on a port):
// a datagram leaves the same way through any of them.
struct UdpSendGroup {
  boost::asio::ip::udp::endpoint local;
};

// Shared by the socket table (one reference), every IncomingPacket received
// on the socket and every Connection talking through it; the socket lives
// as long as any of them, also after it was closed and left the table.
//
// Lock order: the socket set's locks, then m_ReceiverLock, then
// m_SocketOpLock.
class UDPSocketData : public GenericSocketData {
 public:
  static constexpr int32_t kProtocolIpv4 = 2;
  static constexpr int32_t kProtocolIpv6 = 23;

  UDPSocketData(std::shared_ptr<boost::asio::ip::udp::socket> socket, int32_t protocol, bool boundToAny,
                TransmissionReceiveBase* receiver = nullptr)
      : m_pReceiver(receiver),
        m_Owner(receiver),
        m_Socket(std::move(socket)),
        m_Protocol(protocol),
        m_BoundToAny(boundToAny) {}

  int32_t get_protocol() const override { return m_Protocol; }

  // Held shared while a datagram is delivered, exclusive to change
  // m_pReceiver: taking it exclusive waits for deliveries in progress.
  SharedMutex m_ReceiverLock ACQUIRED_BEFORE(m_SocketOpLock);
  // Not owned; cleared on detach and shutdown.
  TransmissionReceiveBase* m_pReceiver GUARDED_BY(m_ReceiverLock) = nullptr;
  // The receiver the socket was made for, never cleared: detach finds its
  // sockets by it without the receiver lock.
  TransmissionReceiveBase* const m_Owner;
  // Closing the socket takes this exclusive; receives and sends use the
  // descriptor under it shared, so a closed descriptor number is never used
  // after the kernel handed it to someone else.
  SharedMutex m_SocketOpLock;
  // Used under m_SocketOpLock (clang cannot check a smart pointer's target).
  const std::shared_ptr<boost::asio::ip::udp::socket> m_Socket;
  const int32_t m_Protocol;  // 2 or 23
  const bool m_BoundToAny;   // bound to 0.0.0.0 or ::
  // Where the socket is bound, read once when the socket set takes it in
  // (it never changes); set and read under the set's table lock.
  std::optional<boost::asio::ip::udp::endpoint> m_LocalEndpoint;
  // Shared by the sockets registered together on one endpoint, so a batch
  // sends each group's share through one of them in one call; none for a
  // socket whose endpoint could not be read. Set when the socket set takes
  // the socket in, before it receives anything, and never changed.
  std::shared_ptr<const UdpSendGroup> m_SendGroup;
};
