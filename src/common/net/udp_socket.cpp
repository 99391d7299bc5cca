/*
 * Keeps the table of bound UDP sockets in step with its indexes and runs one I/O thread per
 * context. Sockets enter through registerSockets, which files each under a new id and arms its
 * receive if the set is running; start arms those that came earlier. They leave through
 * detachReceiver or shutdown in two phases: closed and taken out of the table under its lock,
 * then, with that lock released, cut from their receiver. The listing methods copy what they need
 * under a shared lock and build the texts afterwards.
 */
#include "common/net/udp_socket.h"

#include <algorithm>

#include "common/net/delivery_scope.h"
#include "log/log.h"
#include "thread/signal_stack.h"

namespace {
constexpr const char* kSocketsChannel = "UDPSockets";
constexpr const char* kServersChannel = "UDPServers";

// Takes the socket's own lock, which may be acquired under the table's lock but not the other way
// round. An error from closing is dropped because the socket is given up either way.
void closeSocket(UDPSocketData& data) {
  LockGuard op(data.m_SocketOpLock);
  boost::system::error_code ignored;
  data.m_Socket->close(ignored);
}
}  // namespace

UDPSocket::UDPSocket(int32_t thread_pool_size, UdpPacketHook receiveHook, UdpPacketHook sendHook)
    : m_pReceiveHook(std::move(receiveHook)), m_pSendHook(std::move(sendHook)) {
  KL3_ASSERT(thread_pool_size > 0 && thread_pool_size < 31, kSocketsChannel, "");
  m_Threads.resize(static_cast<size_t>(thread_pool_size));
  // Each context is run by one thread only (concurrency hint 1).
  for (int32_t i = 0; i < thread_pool_size; ++i) m_IoContexts.push_back(std::make_unique<boost::asio::io_context>(1));
}

UDPSocket::~UDPSocket() { shutdown(); }

void UDPSocket::start() {
  LockGuard threads(m_ThreadLock);
  LockGuard sockets(m_SocketLock);
  // A non-empty m_Work marks a running set: a second start returns here, and registerSockets and
  // shutdown test the same thing.
  if (!m_Work.empty()) return;
  for (size_t i = 0; i < m_Threads.size(); ++i) {
    boost::asio::io_context& context = *m_IoContexts[i];
    // Without a work guard run() would return as soon as its context had nothing pending, for
    // instance when no socket is bound yet.
    m_Work.push_back(boost::asio::make_work_guard(context));
    m_Threads[i] = startThread([&context] {
      markUdpIoThread();
      context.run();
    });
  }
  for (auto& [id, data] : m_Sockets) startReceive(*data, data, id);
}

// Counts up from the last id given, skipping 0 and ids still in the table: after 7, with 8 still
// bound, the answer is 9.
uint64_t UDPSocket::nextSocketId() {
  uint64_t candidate = m_NextSocketId + 1;
  bool wrapped = false;
  while (candidate == 0 || m_Sockets.count(candidate) != 0) {
    if (candidate == 0) {
      if (wrapped) {
        logMessage("all socket id's are taken (31 bits!!)", LOG_ERROR, kServersChannel, 0);
        break;
      }
      wrapped = true;
    }
    ++candidate;
  }
  m_NextSocketId = candidate;
  return candidate;
}

void UDPSocket::registerSockets(std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> sockets,
                                TransmissionReceiveBase* receiver) {
  // Shared is enough to keep start and shutdown out until the sockets are in the table, so a
  // socket gets its first receive either here or from start, not from both.
  SharedLock threads(m_ThreadLock);
  LockGuard table(m_SocketLock);
  // The copies of one port for several threads come in one call.
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<const UdpSendGroup>> groups;
  for (auto& socket : sockets) {
    boost::system::error_code ec;
    // On failure this is a default endpoint, so `ec` decides below: the socket still gets an id
    // and an owner, but no send group and no place in the port and address indexes.
    const auto local = socket->local_endpoint(ec);
    const bool ipv6 = local.address().is_v6();
    const bool boundToAny = !ec && local.address().is_unspecified();
    auto data = std::make_shared<UDPSocketData>(
        std::move(socket), ipv6 ? UDPSocketData::kProtocolIpv6 : UDPSocketData::kProtocolIpv4, boundToAny, receiver);
    if (!ec) {
      data->m_LocalEndpoint = local;
      // Sockets with equal endpoints in this call share one group object: four threads on one
      // address make four sockets with one group.
      std::shared_ptr<const UdpSendGroup>& group = groups[local];
      if (!group) group = std::make_shared<const UdpSendGroup>(UdpSendGroup{local});
      data->m_SendGroup = group;
    }
    const uint64_t id = nextSocketId();
    addSocket(id, data);
    if (!m_Work.empty()) startReceive(*data, data, id);
  }
}

void UDPSocket::addSocket(uint64_t id, const std::shared_ptr<UDPSocketData>& data) {
  m_Sockets[id] = data;
  m_SocketsByOwner.emplace(data->m_Owner, id);
  if (const auto& local = data->m_LocalEndpoint) {
    m_EndpointsByPort[local->port()].push_back(*local);
    ++m_SocketsByAddress[local->address()];
  }
}

void UDPSocket::removeSocket(std::map<uint64_t, std::shared_ptr<UDPSocketData>>::iterator at) {
  const uint64_t id = at->first;
  // Refers into the map node that `at` points to, so the table entry has to be erased last.
  const UDPSocketData& data = *at->second;
  auto [first, last] = m_SocketsByOwner.equal_range(data.m_Owner);
  for (auto it = first; it != last; ++it) {
    if (it->second != id) continue;
    m_SocketsByOwner.erase(it);
    break;
  }
  if (const auto& local = data.m_LocalEndpoint) {
    auto onPort = m_EndpointsByPort.find(local->port());
    if (onPort != m_EndpointsByPort.end()) {
      auto& endpoints = onPort->second;
      // Copies of a port leave equal endpoints, one per socket, so just one is taken out: of four
      // copies three stay listed, and the address count drops from 4 to 3.
      auto found = std::find(endpoints.begin(), endpoints.end(), *local);
      if (found != endpoints.end()) endpoints.erase(found);
      if (endpoints.empty()) m_EndpointsByPort.erase(onPort);
    }
    auto address = m_SocketsByAddress.find(local->address());
    if (address != m_SocketsByAddress.end() && --address->second == 0) m_SocketsByAddress.erase(address);
  }
  m_Sockets.erase(at);
}

void UDPSocket::detachReceiver(TransmissionReceiveBase* receiver) {
  std::vector<std::shared_ptr<UDPSocketData>> detached;
  {
    LockGuard table(m_SocketLock);
    std::vector<uint64_t> ids;
    auto [first, last] = m_SocketsByOwner.equal_range(receiver);
    // The ids are copied first because removeSocket erases from the index being walked.
    for (auto it = first; it != last; ++it) ids.push_back(it->second);
    for (uint64_t id : ids) {
      auto it = m_Sockets.find(id);
      if (it == m_Sockets.end()) continue;
      closeSocket(*it->second);
      detached.push_back(it->second);
      removeSocket(it);
    }
  }
  // Out of the table's lock: a delivery in progress may take locks under
  // which others read the table.
  for (const auto& data : detached) forgetReceiver(*data);
}

void UDPSocket::forgetReceiver(UDPSocketData& data) {
  // Waits for a delivery in progress to return.
  LockGuard deliveries(data.m_ReceiverLock);
  data.m_pReceiver = nullptr;
}

std::vector<boost::asio::ip::udp::endpoint> UDPSocket::localEndpointsOnPort(uint16_t port) {
  SharedLock table(m_SocketLock);
  auto onPort = m_EndpointsByPort.find(port);
  if (onPort == m_EndpointsByPort.end()) return {};
  return onPort->second;
}

std::vector<std::string> UDPSocket::getBindings() {
  std::vector<boost::asio::ip::address> addresses;
  {
    SharedLock table(m_SocketLock);
    for (const auto& [address, sockets] : m_SocketsByAddress) addresses.push_back(address);
  }
  std::vector<std::string> texts;
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    std::string text = address.to_string(ec);
    if (!ec) texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> UDPSocket::getBindingsForPort(uint16_t port) {
  std::vector<boost::asio::ip::udp::endpoint> endpoints;
  if (port != 0) {
    endpoints = localEndpointsOnPort(port);
  } else {
    SharedLock table(m_SocketLock);
    for (const auto& [each, onPort] : m_EndpointsByPort)
      endpoints.insert(endpoints.end(), onPort.begin(), onPort.end());
  }
  // Copies for several threads repeat the same endpoint; sorting puts equal ones side by side,
  // which unique needs to drop them.
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  std::vector<std::string> texts;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ec;
    std::string text = endpoint.address().to_string(ec);
    if (!ec) texts.push_back(text + ":" + std::to_string(endpoint.port()));
  }
  return texts;
}

void UDPSocket::shutdown() {
  LockGuard threads(m_ThreadLock);
  std::vector<std::shared_ptr<UDPSocketData>> closed;
  {
    LockGuard table(m_SocketLock);
    if (m_Work.empty()) return;
    m_Work.clear();
    for (auto& [id, data] : m_Sockets) {
      closeSocket(*data);
      // Moving leaves null pointers in the table, which no other thread sees because it is cleared
      // before the lock is released.
      closed.push_back(std::move(data));
    }
    m_Sockets.clear();
    m_SocketsByOwner.clear();
    m_EndpointsByPort.clear();
    m_SocketsByAddress.clear();
  }
  for (const auto& data : closed) forgetReceiver(*data);
  // stop makes run() return even with handlers still queued. The joins happen under m_ThreadLock,
  // so a handler that waited for that lock would block them forever.
  for (auto& context : m_IoContexts) context->stop();
  for (auto& thread : m_Threads) {
    if (thread.joinable()) thread.join();
  }
}
