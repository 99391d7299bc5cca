/*
 * Keeps loaded servers in a map keyed by id and hands out shared pointers, so a server that a
 * caller has looked up outlives its removal for as long as the caller holds it.
 */
#include "server/virtualservermanager.h"

#include "common/multipurposesingleton.h"
#include "server/virtualserver_kl3.h"

VirtualServerManager::VirtualServerManager(boost::asio::io_context& io) : m_Io(io) {}

VirtualServerManager::~VirtualServerManager() = default;

std::shared_ptr<VirtualServer> VirtualServerManager::getServer(uint64_t serverId) const {
  if (serverId == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  auto it = m_Servers.find(serverId);
  return it == m_Servers.end() ? nullptr : it->second;
}

void VirtualServerManager::registerServer(std::shared_ptr<VirtualServer> server) {
  std::lock_guard<std::recursive_mutex> lock(m_Mutex);
  const uint64_t id = server->getServerID();
  // Replaces a server already registered under this id. The id was read first because the move
  // empties the argument.
  m_Servers[id] = std::move(server);
}

void VirtualServerManager::unregisterServer(uint64_t serverId) {
  std::shared_ptr<VirtualServer> leaving;
  {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto it = m_Servers.find(serverId);
    if (it == m_Servers.end()) return;
    // Moved out so that erasing the entry destroys only an empty pointer under the mutex.
    leaving = std::move(it->second);
    m_Servers.erase(it);
  }
  // The last reference may go here, outside the manager's lock.
}

Variables& VirtualServerManager::instanceProperties() { return MultiPurposeSingleton::instance().instanceProperties(); }
