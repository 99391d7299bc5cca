#pragma once
// Owner of every loaded virtual server and of the command parser.
//
// So far: the registry by id under the manager's recursive mutex, the I/O
// context the servers' strands run on, and the instance property set. Loading,
// starting and stopping servers register and unregister them here.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class Variables;
class VirtualServer;

class VirtualServerManager {
 public:
  explicit VirtualServerManager(boost::asio::io_context& io);
  ~VirtualServerManager();

  boost::asio::io_context& ioContext() { return m_Io; }

  // The loaded server with this id, empty when it is not loaded (or id 0).
  std::shared_ptr<VirtualServer> getServer(uint64_t serverId) const;
  void registerServer(std::shared_ptr<VirtualServer> server);
  void unregisterServer(uint64_t serverId);

  Variables& instanceProperties();

 private:
  boost::asio::io_context& m_Io;
  mutable std::recursive_mutex m_Mutex;
  std::map<uint64_t, std::shared_ptr<VirtualServer>> m_Servers;  // guarded by m_Mutex
};
