#include "weblist/client_server_process.h"

#include "log/log.h"
#include "weblist/exchange_state.h"
#include "thread/signal_stack.h"
#include "thread/mutex.h"

namespace Korvalink3WebList {
using ClientServerProcessDetails::Shared;

void Shared::queueMessage(Message message) {
  LockGuard<Mutex> lock(mutex);
  if (message.kind == Message::kRemoval || message.kind == Message::kShutdownRemoval) {
    if (stopping) message.kind = Message::kShutdownRemoval;
    // Removals on one connection travel together, up to 140 ports each.
    for (Message& queued : queue) {
      if (queued.kind == message.kind && queued.connectionIndex == message.connectionIndex &&
          queued.ports.size() < kMaxRemovalPorts) {
        queued.ports.push_back(message.port);
        return;
      }
    }
    message.ports.assign(1, message.port);
    queue.push_back(std::move(message));
    return;
  }
  if (!stopping) queue.push_back(std::move(message));
}

ClientServer::~ClientServer() {
  queueRemoval();
  LockGuard<Mutex> lock(m_Mutex);
  if (!m_Owner) return;
  {
    LockGuard<Mutex> ownerLock(m_Owner->mutex);
    m_Owner->handles.erase(this);
  }
  m_Owner.reset();
}

void ClientServer::queueUpdate(const Values& values) {
  LockGuard<Mutex> lock(m_Mutex);
  if (!m_Owner) return;
  Message message;
  message.kind = Message::kAnnounce;
  message.password = values.password;
  message.createChannels = values.createChannels;
  message.maxClients = values.maxClients;
  message.clientsOnline = values.clientsOnline;
  message.name = values.name;
  message.port = m_Port;
  message.connectionIndex = m_ConnectionIndex;
  message.nameIncluded = values.name != m_LastSentName;
  m_LastSentName = values.name;
  m_Owner->queueMessage(std::move(message));
}

void ClientServer::queueRemoval() {
  LockGuard<Mutex> lock(m_Mutex);
  if (!m_Owner) return;
  Message message;
  message.kind = Message::kRemoval;
  message.port = m_Port;
  message.connectionIndex = m_ConnectionIndex;
  m_Owner->queueMessage(std::move(message));
  // The list forgets the server: its next announce must carry the name.
  m_LastSentName.clear();
}

void ClientServer::detach() {
  LockGuard<Mutex> lock(m_Mutex);
  m_Owner.reset();
}

ClientServerProcess::ClientServerProcess(const KL3AAddress& target, ExchangeClock clock)
    : m_Shared(std::make_shared<ClientServerProcessDetails::ExchangeState>()) {
  m_Shared->target = target;
  m_Shared->clock = std::move(clock);
  // The default connection stays IPv4 with an address the system picks.
  auto connection = std::make_shared<UDPConnection>(KL3AAddress());
  if (!connection->open(m_Shared->target, false, m_Shared->now()))
    logMessage("Could not open default UDP connection for weblist", LOG_ERROR, "", 0);
  m_Shared->connections.push_back(std::move(connection));
  m_Thread = startThread(ClientServerProcessDetails::Thread, m_Shared);
}

namespace {
// How long the destruction gives the thread to send the removals at
// shutdown (an address query and its reply included).
constexpr std::chrono::milliseconds kDrainWait{500};
}  // namespace

ClientServerProcess::~ClientServerProcess() {
  // The withdrawals must reach the list service before the thread ends: it
  // gets a short, bounded time to send them (an address query and its reply
  // included), and is not waited for beyond that.
  {
    auto& state = static_cast<ClientServerProcessDetails::ExchangeState&>(*m_Shared);
    UniqueLock<Mutex> lock(state.mutex);
    state.draining = true;
    state.idle.wait_for(lock, kDrainWait, [&]() REQUIRES(state.mutex) { return state.queue.empty() && !state.busy; });
  }
  std::set<ClientServer*> handles;
  {
    LockGuard<Mutex> lock(m_Shared->mutex);
    handles.swap(m_Shared->handles);
  }
  // Handles are released on the tick thread or before this destructor, never
  // while it runs, so every one in the set is alive here.
  for (ClientServer* handle : handles) handle->detach();

  m_Shared->interrupted = true;
  bool ended = false;
  {
    UniqueLock<Mutex> lock(m_Shared->endMutex);
    ended = m_Shared->endCondition.wait_for(lock, std::chrono::milliseconds(200),
                                            [&]() REQUIRES(m_Shared->endMutex) { return m_Shared->ended; });
  }
  if (!ended) {
    // The thread holds the shared block; the sockets close when it lets go.
    m_Thread.detach();
    return;
  }
  m_Thread.join();
  LockGuard<Mutex> lock(m_Shared->mutex);
  for (auto& connection : m_Shared->connections) connection->close();
  m_Shared->connections.clear();
  m_Shared->queue.clear();
  m_Shared->localAddresses.clear();
}

std::shared_ptr<ClientServer> ClientServerProcess::registerServer(const std::string& address, uint16_t port) {
  LockGuard<Mutex> lock(m_Shared->mutex);
  uint8_t index = 0;
  if (!address.empty()) {
    auto known = m_Shared->localAddresses.find(address);
    if (known != m_Shared->localAddresses.end()) {
      index = known->second;
    } else if (m_Shared->connections.size() > UINT8_MAX) {
      // No index left for another connection: the default one carries it.
      logMessage("Could not open/bind UDP connection on " + address + " for weblist. Using default", LOG_ERROR, "", 0);
    } else {
      bool opened = false;
      for (uint32_t localPort = kFirstLocalPort; localPort <= kLastLocalPort && !opened; ++localPort) {
        KL3AAddress local(address, static_cast<uint16_t>(localPort));
        if (!local.resolved()) continue;
        auto connection = std::make_shared<UDPConnection>(local);
        KL3AAddress target = m_Shared->target;
        if (!connection->open(target, true, m_Shared->now())) continue;
        index = static_cast<uint8_t>(m_Shared->connections.size());
        m_Shared->connections.push_back(std::move(connection));
        m_Shared->localAddresses[address] = index;
        opened = true;
      }
      if (!opened)
        logMessage("Could not open/bind UDP connection on " + address + " for weblist. Using default", LOG_ERROR, "",
                   0);
    }
  }
  auto handle = std::make_shared<ClientServer>(m_Shared, index, port);
  m_Shared->handles.insert(handle.get());
  return handle;
}

void ClientServerProcess::beginShutdown() {
  LockGuard<Mutex> lock(m_Shared->mutex);
  m_Shared->stopping = true;
  std::deque<Message> kept;
  for (Message& message : m_Shared->queue) {
    if (message.kind != Message::kRemoval) continue;
    message.kind = Message::kShutdownRemoval;
    kept.push_back(std::move(message));
  }
  m_Shared->queue.swap(kept);
}

std::deque<Message> ClientServerProcess::queuedMessages() const {
  LockGuard<Mutex> lock(m_Shared->mutex);
  return m_Shared->queue;
}

std::vector<std::shared_ptr<UDPConnection>> ClientServerProcess::connections() const {
  LockGuard<Mutex> lock(m_Shared->mutex);
  return m_Shared->connections;
}

}  // namespace Korvalink3WebList
