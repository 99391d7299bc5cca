#include "common/net/udp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/ip/v6_only.hpp>

#include "common/net/delivery_scope.h"
#include "common/net/ipv6_support.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "UDPServers";
using boost::asio::ip::udp;

// Room for one IPv6 packet-info message, the larger of the two.
constexpr size_t kAncillarySize = CMSG_SPACE(sizeof(in6_pktinfo));

const std::vector<std::string>& defaultAddresses() {
  static const std::vector<std::string> addresses =
      isIpv6Supported() ? std::vector<std::string>{"0.0.0.0", "::"} : std::vector<std::string>{"0.0.0.0"};
  return addresses;
}

std::optional<boost::asio::ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto v6 = boost::asio::ip::make_address_v6(text, ec);
  if (!ec) return boost::asio::ip::address(v6);
  auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (!ec) return boost::asio::ip::address(v4);
  return std::nullopt;
}

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

// Opens, configures and binds one socket; the failing operation is named in
// `operation`.
boost::system::error_code openBound(udp::socket& socket, const udp::endpoint& endpoint, bool shared,
                                    const char*& operation) {
  boost::system::error_code ec;
  operation = "open";
  socket.open(endpoint.protocol(), ec);
  if (ec) return ec;
  const int on = 1;
  if (shared) {
    operation = "setsockopt(SO_REUSEPORT)";
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return lastError();
  }
  const bool ipv6 = endpoint.address().is_v6();
  if (ipv6) {
    // IPv4 and IPv6 always get separate sockets on the same port.
    operation = "set_option(IPV6_V6ONLY)";
    socket.set_option(boost::asio::ip::v6_only(true), ec);
    if (ec) return ec;
  }
  operation = ipv6 ? "setsockopt(IPV6_RECVPKTINFO)" : "setsockopt(IP_PKTINFO)";
  const int rc = ipv6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                      : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) return lastError();
  operation = "bind";
  socket.bind(endpoint, ec);
  return ec;
}

std::optional<LocalPacketInfo> readPacketInfo(msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      LocalPacketInfo local;
      local.v4 = info.ipi_addr;  // the address the client sent to
      return local;
    }
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      LocalPacketInfo local;
      local.isIpv6 = true;
      local.v6 = info.ipi6_addr;
      local.ifIndex = info.ipi6_ifindex;
      return local;
    }
  }
  return std::nullopt;
}

// True when a socket bound on `a` keeps one on `b` from binding: the same
// port and family, and the same address or either of them the unspecified
// one (IPv6 sockets are IPv6-only here).
bool overlaps(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.port() != b.port() || a.address().is_v6() != b.address().is_v6()) return false;
  return a.address() == b.address() || a.address().is_unspecified() || b.address().is_unspecified();
}

// Errors after which the socket goes on receiving without a word: answers
// of the network to earlier sends.
bool isIgnorableReceiveError(int error) {
  return error == ENETUNREACH || error == EHOSTUNREACH || error == ECONNREFUSED;
}
}  // namespace

UDPServer::UDPServer(int32_t thread_pool_size, UdpPacketHook receiveHook, UdpPacketHook sendHook)
    : UDPSocket(thread_pool_size, std::move(receiveHook), std::move(sendHook)) {
  // recvmsg/sendmsg with packet info are always there on this platform, so
  // replies can always pick their source address.
}

UDPServer::~UDPServer() { shutdown(); }

int32_t UDPServer::bindPort(TransmissionReceiveBase* receiver, const std::vector<std::string>& addresses, uint16_t port,
                            bool testBind) {
  const std::vector<std::string>& list = addresses.empty() ? defaultAddresses() : addresses;
  LockGuard binding(m_BindLock);
  if (port != 0 && isHeldHere(list, port)) return BIND_ADDRESS_IN_USE;
  // Each address bound alone first: refused when any socket holds the port,
  // also one that would let a shared socket in (see the header).
  std::vector<std::shared_ptr<udp::socket>> bound;
  int32_t result = bindEach(list, port, 1, bound);
  if (result != BIND_OK) return result;
  if (bound.empty()) {
    if (!testBind) logMessage("could not bind any default ip", LOG_ERROR, kChannel, 0);
    return BIND_FAILED;
  }
  if (testBind) return BIND_OK;  // `bound` closes on return
  if (threadCount() > 1) {
    // Released and bound again, one socket per thread, on the same
    // endpoints (the port the kernel picked when asked for port 0).
    std::vector<std::string> texts;
    uint16_t boundPort = port;
    for (const auto& socket : bound) {
      boost::system::error_code ec;
      const udp::endpoint local = socket->local_endpoint(ec);
      if (ec) return BIND_FAILED;
      texts.push_back(local.address().to_string());
      boundPort = local.port();
    }
    bound.clear();
    result = bindEach(texts, boundPort, threadCount(), bound);
    if (result != BIND_OK) return result;
  }
  registerSockets(std::move(bound), receiver);
  return BIND_OK;
}

bool UDPServer::isHeldHere(const std::vector<std::string>& addresses, uint16_t port) {
  const std::vector<udp::endpoint> held = localEndpointsOnPort(port);
  for (const std::string& text : addresses) {
    const auto address = parseAddress(text);
    if (!address) continue;  // bindEach reports it
    const udp::endpoint wanted(*address, port);
    for (const udp::endpoint& endpoint : held) {
      if (overlaps(endpoint, wanted)) return true;
    }
  }
  return false;
}

int32_t UDPServer::bindEach(const std::vector<std::string>& addresses, uint16_t port, size_t copies,
                            std::vector<std::shared_ptr<udp::socket>>& bound) {
  for (const std::string& text : addresses) {
    const auto address = parseAddress(text);
    for (size_t copy = 0; copy < copies; ++copy) {
      boost::system::error_code ec;
      const char* operation = "parse address";
      // Copy i is read by I/O thread i.
      auto socket = std::make_shared<udp::socket>(context(copy));
      if (address) {
        ec = openBound(*socket, udp::endpoint(*address, port), copies > 1, operation);
      } else {
        ec = {EINVAL, boost::system::system_category()};
      }
      if (!ec) {
        bound.push_back(std::move(socket));
        continue;
      }
      if (ec.value() == EAFNOSUPPORT || ec.value() == ENOPROTOOPT) break;  // this machine lacks the family
      bound.clear();                                                       // nothing stays bound
      if (ec.value() == EADDRINUSE) return BIND_ADDRESS_IN_USE;
      logMessage("could not bind " + text + " port " + std::to_string(port) + " error code " + ec.category().name() +
                     ":" + std::to_string(ec.value()) + " " + operation + ": " + ec.message(),
                 LOG_ERROR, kChannel, 0);
      return BIND_FAILED;
    }
  }
  return BIND_OK;
}

void UDPServer::startReceive(UDPSocketData& socketData, std::shared_ptr<UDPSocketData> ref, uint64_t socketId) {
  SharedLock op(socketData.m_SocketOpLock);
  if (!socketData.m_Socket->is_open()) return;
  socketData.m_Socket->async_wait(udp::socket::wait_read,
                                  [this, ref = std::move(ref), socketId](const boost::system::error_code& error) {
                                    onReadable(ref, socketId, error);
                                  });
}

namespace {
// Datagrams read per wake-up: one recvmmsg takes what has piled up, so a busy
// socket costs one wake-up and one system call per batch, not per datagram.
constexpr unsigned kReceiveBatch = 32;

// Where one recvmmsg lands, the calling I/O thread's own. Each datagram is
// copied out into a buffer of its own size before any is delivered, so a
// delivery may reach this socket set again without clobbering the area.
struct ReceiveArea {
  std::array<std::array<uint8_t, UDPServer::kReceiveBufferSize>, kReceiveBatch> buffers;
  std::array<PeerEndpoint, kReceiveBatch> peers;
  alignas(cmsghdr) std::array<std::array<uint8_t, kAncillarySize>, kReceiveBatch> ancillary;
  std::array<iovec, kReceiveBatch> vectors;
  std::array<mmsghdr, kReceiveBatch> messages;

  void prepare() {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
      vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
      msghdr& message = messages[i].msg_hdr;
      message = msghdr{};
      message.msg_name = peers[i].data();
      message.msg_namelen = static_cast<socklen_t>(peers[i].capacity());
      message.msg_iov = &vectors[i];
      message.msg_iovlen = 1;
      message.msg_control = ancillary[i].data();
      message.msg_controllen = ancillary[i].size();
      messages[i].msg_len = 0;
    }
  }
};

ReceiveArea& receiveArea() {
  thread_local std::unique_ptr<ReceiveArea> area = std::make_unique<ReceiveArea>();
  // The analyzer frees a thread_local at the end of the call; it lives as
  // long as its thread.
  return *area;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}
}  // namespace

void UDPServer::onReadable(const std::shared_ptr<UDPSocketData>& socketData, uint64_t socketId,
                           const boost::system::error_code& error) {
  if (error) {
    if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) return;
    logMessage(error.message(), LOG_ERROR, kChannel, 0);
    startReceive(*socketData, socketData, socketId);
    return;
  }

  ReceiveArea& area = receiveArea();
  area.prepare();
  int received;
  {
    SharedLock op(socketData->m_SocketOpLock);
    if (!socketData->m_Socket->is_open()) return;
    received =
        ::recvmmsg(socketData->m_Socket->native_handle(), area.messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  }
  if (received <= 0) {
    const int code = received < 0 ? errno : EAGAIN;
    if (code == EBADF) return;
    if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR && !isIgnorableReceiveError(code)) {
      logMessage(boost::system::system_category().message(code), LOG_ERROR, kChannel, 0);
    }
    startReceive(*socketData, socketData, socketId);
    return;
  }

  // Copied out before anything is delivered (see ReceiveArea).
  std::array<std::unique_ptr<IncomingPacket>, kReceiveBatch> packets;
  for (int i = 0; i < received; ++i) {
    msghdr& message = area.messages[static_cast<size_t>(i)].msg_hdr;
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      // Longer than any datagram of the protocol: dropped.
      logMessage(boost::system::system_category().message(EMSGSIZE), LOG_ERROR, kChannel, 0);
      continue;
    }
    const uint32_t length = area.messages[static_cast<size_t>(i)].msg_len;
    if (length == 0) continue;
    uint8_t* data = area.buffers[static_cast<size_t>(i)].data();
    uint32_t size = length;
    if (m_pReceiveHook) {
      m_pReceiveHook(&data, &size);  // may point at a buffer of the hook's own
      if (data == area.buffers[static_cast<size_t>(i)].data()) size = std::min(size, length);
      if (size == 0) continue;
    }
    PeerEndpoint& peer = area.peers[static_cast<size_t>(i)];
    peer.resize(message.msg_namelen);
    packets[static_cast<size_t>(i)] = std::make_unique<IncomingPacket>(
        std::vector<uint8_t>(data, data + size), socketData, socketId, peer, readPacketInfo(message));
  }

  // Declared before the lock: work deferred by the receiver runs once the
  // lock is released.
  DeliveryScope delivering;
  SharedLock deliveries(socketData->m_ReceiverLock);
  TransmissionReceiveBase* receiver = socketData->m_pReceiver;
  if (receiver == nullptr) return;  // detached: the loop of this socket ends
  for (int i = 0; i < received; ++i) {
    if (packets[static_cast<size_t>(i)]) receiver->onDatagramReceived(std::move(packets[static_cast<size_t>(i)]));
  }
  // Waits for the next datagrams only now: this thread reads them only once
  // these are delivered anyway, and the first copies of a voice packet leave
  // without the time of a new wait before them. A delivery that detached
  // this socket's receiver waits for this lock; one that closed the socket
  // leaves it closed (startReceive checks).
  startReceive(*socketData, socketData, socketId);
}

void UDPServer::send(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& genericData,
                     const PeerEndpoint& peer) {
  const OutgoingDatagram datagram{packet.get(), genericData.get(), &peer};
  sendBatch(&datagram, 1);
}

namespace {
// Datagrams per sendmmsg call: the most the kernel takes in one (UIO_MAXIOV).
constexpr size_t kBatchLimit = 1024;

// Where a batch is grouped and its messages are laid out, the calling
// thread's own; it grows to the largest batch the thread sent.
struct SendArea {
  std::vector<UDPServer::RoutedDatagram> routed;
  std::vector<UDPServer::RoutedDatagram> order;
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
  void fit(size_t count) {
    if (messages.size() >= count) return;
    messages.resize(count);
    vectors.resize(count);
  }
};
SendArea& sendArea() {
  thread_local SendArea area;
  return area;
}
// Set once sendmmsg answered ENOSYS: every datagram goes out by sendmsg.
std::atomic<bool> g_sendmmsgRefused{false};

// Sends one message, waiting for room when the send buffer is full; 0 or the
// error code.
int sendOne(int fd, msghdr& message) {
  while (true) {
    if (::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return 0;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) return code;
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, -1);
  }
}

void logSendError(int code) {
  logMessage("UDP packet send returned error : " + boost::system::system_category().message(code), LOG_WARNING,
             kChannel, 0);
}
}  // namespace

namespace {
// What a batch groups datagrams by: their socket's send group, or the
// socket itself when it has none.
const void* sendKeyOf(const UDPSocketData& socket) {
  return socket.m_SendGroup ? static_cast<const void*>(socket.m_SendGroup.get()) : &socket;
}
}  // namespace

void UDPServer::sendBatch(const OutgoingDatagram* datagrams, size_t count) {
  // The copies of one voice packet go to connections read by different
  // sockets, which are the copies of one endpoint for several threads:
  // grouped by endpoint, each endpoint's share leaves in one call through
  // one of its sockets, the way it would have left through any of them.
  // Each endpoint's datagrams keep their order (a connection's packets never
  // pass each other); a port has few endpoints, so the grouping walks the
  // batch once per endpoint. A batch of one endpoint (a fan-out on a server
  // bound to one address) is sent as it stands.
  std::vector<RoutedDatagram>& routed = sendArea().routed;
  std::vector<RoutedDatagram>& order = sendArea().order;
  routed.clear();
  order.clear();
  routed.reserve(count);
  // Consecutive datagrams mostly share a socket: it is looked at once per run.
  const GenericSocketData* lastGeneric = nullptr;
  UDPSocketData* socketData = nullptr;
  const void* lastKey = nullptr;
  bool oneKey = true;
  for (size_t i = 0; i < count; ++i) {
    if (datagrams[i].socketData != lastGeneric || lastGeneric == nullptr) {
      lastGeneric = datagrams[i].socketData;
      socketData = dynamic_cast<UDPSocketData*>(datagrams[i].socketData);
      KL3_ASSERT(socketData != 0, kChannel, "");
      const void* const key = sendKeyOf(*socketData);
      oneKey = oneKey && (i == 0 || key == lastKey);
      lastKey = key;
    }
    routed.push_back(RoutedDatagram{datagrams + i, socketData, lastKey});
  }
  const std::vector<RoutedDatagram>* sending = &routed;
  if (!oneKey) {
    for (size_t first = 0; first < routed.size(); ++first) {
      const void* const key = routed[first].key;
      if (key == nullptr) continue;  // taken with an earlier endpoint
      for (size_t i = first; i < routed.size(); ++i) {
        if (routed[i].key != key) continue;
        order.push_back(routed[i]);
        routed[i].key = nullptr;
      }
    }
    sending = &order;
  }
  for (size_t first = 0; first < sending->size(); first += kBatchLimit)
    sendGrouped(sending->data() + first, std::min(kBatchLimit, sending->size() - first));
}

void UDPServer::sendGrouped(const RoutedDatagram* datagrams, size_t count) {
  SendArea& area = sendArea();
  area.fit(count);
  std::vector<mmsghdr>& messages = area.messages;
  std::vector<iovec>& vectors = area.vectors;
  size_t at = 0;
  while (at < count) {
    // The run of datagrams of one endpoint, through the socket of its first.
    UDPSocketData* const socketData = datagrams[at].socket;
    const void* const key = datagrams[at].key;
    size_t run = 0;
    for (; run < kBatchLimit && at + run < count && datagrams[at + run].key == key; ++run) {
      const OutgoingDatagram& datagram = *datagrams[at + run].datagram;
      uint8_t* data = datagram.packet->data();
      uint32_t length = datagram.packet->getPacketSize();
      if (m_pSendHook) m_pSendHook(&data, &length);
      vectors[run] = iovec{data, length};
      msghdr& message = messages[run].msg_hdr;
      message = msghdr{};
      message.msg_name = const_cast<sockaddr*>(datagram.peer->data());
      message.msg_namelen = static_cast<socklen_t>(datagram.peer->size());
      message.msg_iov = &vectors[run];
      message.msg_iovlen = 1;
      const Mutable_Msg_Ancillary_Data& ancillary = datagram.packet->getAncillaryData();
      if (socketData->m_BoundToAny && ancillary.m_Used != 0) {
        message.msg_control = const_cast<uint8_t*>(ancillary.m_Buffer);
        message.msg_controllen = ancillary.m_Used;
      }
    }
    at += run;

    SharedLock op(socketData->m_SocketOpLock);
    const int fd = socketData->m_Socket->is_open() ? socketData->m_Socket->native_handle() : -1;
    for (size_t done = 0; done < run;) {
      if (fd < 0) {
        logSendError(EBADF);
        ++done;
        continue;
      }
      if (!g_sendmmsgRefused.load(std::memory_order_relaxed)) {
        const int sent = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(run - done), MSG_NOSIGNAL);
        if (sent > 0) {
          done += static_cast<size_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == ENOSYS) g_sendmmsgRefused.store(true, std::memory_order_relaxed);
      }
      // The first datagram left could not go (a full send buffer, an error
      // of its own, or no sendmmsg): sendmsg waits for room or tells why.
      if (const int code = sendOne(fd, messages[done].msg_hdr); code != 0) logSendError(code);
      ++done;
    }
  }
}
