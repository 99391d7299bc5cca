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
  // IPv6 exists) and registers the sockets for `receiver`. A test bind only
  // checks that the port can be bound and leaves nothing bound.
  int32_t bindPort(TransmissionReceiveBase* receiver, const std::vector<std::string>& addresses, uint16_t port,
                   bool testBind);
  void startReceive(UDPSocketData& socketData, std::shared_ptr<UDPSocketData> ref, uint64_t socketId) override;
  void send(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& socketData,
            const PeerEndpoint& peer) override;
  // Consecutive datagrams through one socket leave in one sendmmsg (one
  // sendmsg each where the kernel refuses it).
  void sendBatch(const OutgoingDatagram* datagrams, size_t count) override;

 private:
  void onReadable(const std::shared_ptr<UDPSocketData>& socketData, uint64_t socketId,
                  const boost::system::error_code& error);
};
