#pragma once
// The process-wide set of UDP sockets of the client protocol: a pool of I/O
// threads, and the table of bound sockets with the receiver each one
// delivers to. UDPServer adds binding, receiving and sending.
//
// Threads: each I/O thread runs an I/O context of its own, and each socket
// belongs to one context (see UDPServer::bindPort: with several threads a
// port gets one socket per thread), so all of a socket's receives complete
// on the thread that owns it: a wake-up runs its handler on the thread that
// saw it, with no hand-over between threads. Any thread may bind, detach and list; start and shutdown run on
// an outside thread (never one of the set's own). Lock order: m_ThreadLock,
// then m_SocketLock, then a socket's m_SocketOpLock. A socket's
// m_ReceiverLock is never taken under m_SocketLock (detach and shutdown take
// the sockets out of the table first, then wait for deliveries), so whatever
// the receiver takes while a datagram is delivered (a virtual server's
// ServerLock, the server manager's lock) may be held while the table is read:
// the manager lists the bound endpoints under its own lock. Binding,
// detachReceiver and shutdown must still not be called while holding a
// receiver's lock, nor from inside a delivery (see runOutsideDelivery in
// common/net/delivery_scope.h).
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/generic_socket_data.h"
#include "common/net/transmission.h"
#include "thread/mutex.h"

// A host hook that sees (and may replace) the bytes of each datagram.
using UdpPacketHook = std::function<void(uint8_t** data, uint32_t* length)>;

class UDPSocket : public Transmission {
 public:
  // thread_pool_size must be 1..30; anything else ends the process.
  UDPSocket(int32_t thread_pool_size, UdpPacketHook receiveHook, UdpPacketHook sendHook);
  ~UDPSocket() override;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // The IPv4 and UDP headers, also counted for IPv6 datagrams.
  static constexpr int32_t kIpv4HeaderBytes = 20;
  static constexpr int32_t kUdpHeaderBytes = 8;
  int32_t getPacketOverhead() const override { return kIpv4HeaderBytes + kUdpHeaderBytes; }
  // Starts the threads and a receive on every bound socket. Once.
  void start() EXCLUDES(m_ThreadLock, m_SocketLock);
  // Closes every socket that delivers to `receiver`, waits until no delivery
  // to it is in progress and forgets those sockets.
  void detachReceiver(TransmissionReceiveBase* receiver) EXCLUDES(m_SocketLock);
  // Distinct local addresses of all sockets, without ports.
  std::vector<std::string> getBindings() EXCLUDES(m_SocketLock);
  // Distinct local endpoints "address:port" on `port` (all ports for 0).
  std::vector<std::string> getBindingsForPort(uint16_t port) EXCLUDES(m_SocketLock);
  // Closes every socket and joins the threads.
  void shutdown() EXCLUDES(m_ThreadLock, m_SocketLock);

  virtual void startReceive(UDPSocketData& socketData, std::shared_ptr<UDPSocketData> ref, uint64_t socketId) = 0;

 protected:
  // Adds sockets to the table (caller holds neither lock) and starts their
  // receive when the set runs.
  void registerSockets(std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> sockets,
                       TransmissionReceiveBase* receiver) EXCLUDES(m_ThreadLock, m_SocketLock);
  // Clears the socket's receiver once no delivery to it is in progress;
  // caller holds no lock of this set.
  void forgetReceiver(UDPSocketData& data) EXCLUDES(m_SocketLock);
  // The next free socket id.
  uint64_t nextSocketId() REQUIRES(m_SocketLock);
  // The local endpoints of the sockets on `port` (one per socket).
  std::vector<boost::asio::ip::udp::endpoint> localEndpointsOnPort(uint16_t port) EXCLUDES(m_SocketLock);

  size_t threadCount() const { return m_IoContexts.size(); }
  // The context run by I/O thread `index` (0 .. threadCount() - 1).
  boost::asio::io_context& context(size_t index) { return *m_IoContexts[index]; }

  SharedMutex m_ThreadLock ACQUIRED_BEFORE(m_SocketLock);
  // One per I/O thread, same index as m_Threads; fixed after construction.
  std::vector<std::unique_ptr<boost::asio::io_context>> m_IoContexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work GUARDED_BY(m_ThreadLock);
  std::vector<std::thread> m_Threads GUARDED_BY(m_ThreadLock);
  // Puts a socket into, or takes it out of, the table and its indexes.
  void addSocket(uint64_t id, const std::shared_ptr<UDPSocketData>& data) REQUIRES(m_SocketLock);
  void removeSocket(std::map<uint64_t, std::shared_ptr<UDPSocketData>>::iterator at) REQUIRES(m_SocketLock);

  SharedMutex m_SocketLock;
  uint64_t m_NextSocketId GUARDED_BY(m_SocketLock) = 0;
  std::map<uint64_t, std::shared_ptr<UDPSocketData>> m_Sockets GUARDED_BY(m_SocketLock);
  // Indexes of the table, so binding one more server and listing what is
  // bound cost the same with a thousand servers as with one: the sockets by
  // receiver, the local endpoints by port and the sockets per local address.
  std::multimap<const TransmissionReceiveBase*, uint64_t> m_SocketsByOwner GUARDED_BY(m_SocketLock);
  std::map<uint16_t, std::vector<boost::asio::ip::udp::endpoint>> m_EndpointsByPort GUARDED_BY(m_SocketLock);
  std::map<boost::asio::ip::address, uint32_t> m_SocketsByAddress GUARDED_BY(m_SocketLock);
  UdpPacketHook m_pReceiveHook;
  UdpPacketHook m_pSendHook;
};
