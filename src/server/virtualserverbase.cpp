/*
 * Implements the server's re-entrant lock and its small guarded state. The packet handler
 * accessors take the lock themselves, while the client table functions rely on the caller holding
 * it.
 */
#include "server/virtualserverbase.h"

#include "common/variables/virtual_server_properties.h"

VirtualServerBase::ServerLock::ServerLock(VirtualServerBase& server) : m_Server(&server) {
  server.m_Mutex.lock();
  ++server.m_LockDepth;
}

void VirtualServerBase::ServerLock::unlock() {
  if (m_Server == nullptr) return;
  // The depth changes only while the mutex is held, so it must drop before the release. Clearing
  // m_Server afterwards makes the destructor's second call do nothing.
  --m_Server->m_LockDepth;
  m_Server->m_Mutex.unlock();
  m_Server = nullptr;
}

VirtualServerBase::VirtualServerBase(uint64_t serverId, boost::asio::io_context& io)
    : Variables(virtualServerPropertyPrototype()), m_ServerId(serverId), m_Strand(boost::asio::make_strand(io)) {}

VirtualServerBase::~VirtualServerBase() = default;

TransmissionReceiveBase* VirtualServerBase::getPacketHandler() {
  ServerLock lock(*this);
  return m_PacketHandler;
}

void VirtualServerBase::setPacketHandler(TransmissionReceiveBase* handler) {
  ServerLock lock(*this);
  m_PacketHandler = handler;
}

// An existing entry with the same id is replaced.
void VirtualServerBase::addClient(uint16_t clientId, OnlineClient client) { m_Clients[clientId] = std::move(client); }

void VirtualServerBase::removeClient(uint16_t clientId) { m_Clients.erase(clientId); }

const VirtualServerBase::OnlineClient* VirtualServerBase::getClient(uint16_t clientId) const {
  auto it = m_Clients.find(clientId);
  return it == m_Clients.end() ? nullptr : &it->second;
}
