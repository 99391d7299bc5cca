#pragma once
// The UDP sockets of the client protocol (see UDPSocket): binding a port on a
// list of addresses, the receive loop that hands each datagram to the
// socket's receiver, and sending. Sockets bound to the unspecified address
// learn each datagram's destination address (IP_PKTINFO, IPV6_PKTINFO) and
// replies carry it back as their source, so a machine with several
// addresses answers from the one the client used.
//
// Threads: a socket's receives complete on the I/O thread that owns it (see
// UDPSocket), which reads what has piled up in one recvmmsg per wake-up and
// delivers it in arrival order; send and sendBatch run on the caller's
// thread without a lock of the set.
//
// One port, several threads: with more than one I/O thread every address of
// a port gets one socket per thread, all bound with SO_REUSEPORT, and the
// kernel spreads the peers over them by a hash of their addresses. One
// peer's datagrams always reach the same socket, so one connection is read
// by one thread in arrival order, while the connections of one busy virtual
// server are read by all threads. A datagram leaves the same way through any
// socket of its endpoint, so a batch (the copies of one voice packet) sends
// each endpoint's share through one of them. The kernel lets a socket join such a group
// only when it also asks to share and belongs to the same effective user, so
// bindPort first binds every address alone (finding a port held by any other
// socket, of this process or another) and checks the table of this process
// (a second receiver is never let onto a port in use here). What it cannot
// stop is another process of the same user that binds with SO_REUSEPORT
// after us: it would get a share of the peers, as any process of that user
// could also read our memory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/udp_socket.h"

class UDPServer : public UDPSocket {
 public:
  static constexpr uint32_t kReceiveBufferSize = 2048;
  enum BindResult : int32_t { BIND_OK = 0, BIND_FAILED = -1, BIND_ADDRESS_IN_USE = -2 };

  explicit UDPServer(int32_t thread_pool_size, UdpPacketHook receiveHook = {}, UdpPacketHook sendHook = {});
  ~UDPServer() override;

  // Binds `port` on every address text (empty: "0.0.0.0", plus "::" where
  // IPv6 exists) and registers the sockets for `receiver` (one per I/O
  // thread and address, see above). BIND_ADDRESS_IN_USE when the port is
  // held on one of the addresses, here or by another socket. A test bind
  // only checks that the port can be bound and leaves nothing bound.
  int32_t bindPort(TransmissionReceiveBase* receiver, const std::vector<std::string>& addresses, uint16_t port,
                   bool testBind) EXCLUDES(m_BindLock);
  void startReceive(UDPSocketData& socketData, std::shared_ptr<UDPSocketData> ref, uint64_t socketId) override;
  void send(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& socketData,
            const PeerEndpoint& peer) override;
  // Datagrams through the sockets of one endpoint (the copies of a port for
  // several threads) leave in one sendmmsg per 1024 through one of them (one
  // sendmsg each where the kernel refuses it); each endpoint's in the order
  // given.
  void sendBatch(const OutgoingDatagram* datagrams, size_t count) override;

 public:
  // A datagram of a batch with its socket and the key of its send group.
  struct RoutedDatagram {
    const OutgoingDatagram* datagram = nullptr;
    UDPSocketData* socket = nullptr;
    const void* key = nullptr;
  };

 private:
  // Sends `count` (at most 1024) datagrams grouped by key, each key's run in
  // one call.
  void sendGrouped(const RoutedDatagram* datagrams, size_t count);
  void onReadable(const std::shared_ptr<UDPSocketData>& socketData, uint64_t socketId,
                  const boost::system::error_code& error);
  // True when a socket of the table overlaps `port` on one of `addresses`.
  bool isHeldHere(const std::vector<std::string>& addresses, uint16_t port);
  // Binds `copies` sockets on each address (shared among themselves when
  // more than one) into `bound`; BIND_OK or why not, failures other than
  // "in use" logged.
  int32_t bindEach(const std::vector<std::string>& addresses, uint16_t port, size_t copies,
                   std::vector<std::shared_ptr<boost::asio::ip::udp::socket>>& bound);

  // Held through the check, the bind and the registration of bindPort, so
  // two virtual servers never pass the check for one port at once. Taken
  // before any lock of UDPSocket.
  Mutex m_BindLock ACQUIRED_BEFORE(m_ThreadLock, m_SocketLock);
};
