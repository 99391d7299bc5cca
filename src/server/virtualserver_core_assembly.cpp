// The manager's meeting point with the server core as far as the core goes
// today: the object, its stored properties, the voice port check and the
// status, the property rows, the talk step and the client prune. Channel
// trees, packet handlers and shutdown texts join as the core grows.

#include <map>
#include <mutex>

#include "common/error_codes.h"
#include "common/net/udp_server.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/database/property_rows.h"
#include "server/filetransfer/file_transfer_operations.h"
#include "server/server_status.h"
#include "server/virtualserver_kl3.h"
#include "server/virtualservermanager.h"

namespace {

class CoreAssembly : public VirtualServerAssembly {
 public:
  explicit CoreAssembly(VirtualServerManager& manager) : m_Manager(manager) {}

  std::shared_ptr<VirtualServer> create(uint64_t serverId, uint16_t port, const Variables& properties,
                                        const std::vector<std::string>& voiceAddresses) override {
    {
      std::lock_guard<std::mutex> lock(m_AddressMutex);
      m_Addresses[serverId] = voiceAddresses;
    }
    // The last reference stops the server: its status entry goes.
    std::shared_ptr<VirtualServer> server(new VirtualServer(serverId, m_Manager.ioContext()), [](VirtualServer* s) {
      setServerStatus(s->getServerID(), SERVER_STATUS_SHUTTING_DOWN);
      removeServerStatus(s->getServerID());
      delete s;
    });
    server->applyChanges(properties);
    server->setVariableAsInt(server_prop::virtualserver_port, port);
    return server;
  }

  uint32_t init(VirtualServer& server, KL3ChannelCreationParamsList&, const VirtualServerInitFlags& flags) override {
    const uint64_t id = server.getServerID();
    const uint32_t loaded = loadPropertiesById(server, PropertyTable::server, id, id);
    if (loaded != ERROR_ok && loaded != ERROR_database_empty_result_set) return loaded;
    if (!flags.isVirtual) {
      if (const uint32_t bound = checkPort(server, addressesOf(id)); bound != ERROR_ok) return bound;
    }
    setServerStatus(id, flags.isVirtual ? SERVER_STATUS_ONLINE_VIRTUAL : SERVER_STATUS_ONLINE);
    return ERROR_ok;
  }

  uint32_t start(VirtualServer& server, const std::vector<std::string>& voiceAddresses) override {
    const uint64_t id = server.getServerID();
    if (getServerStatus(id) != SERVER_STATUS_ONLINE_VIRTUAL) return ERROR_server_got_an_invalid_status_for_this_operation;
    if (const uint32_t bound = checkPort(server, voiceAddresses); bound != ERROR_ok) return bound;
    setServerStatus(id, SERVER_STATUS_ONLINE);
    return ERROR_ok;
  }

  uint32_t saveServerProperties(VirtualServer& server) override {
    return saveVariablesToDatabase(server, PropertyTable::server, server.getServerID(), server.getServerID());
  }

  void printServerAdminToken(VirtualServer& server, const std::string&) override {
    // The framed notice with the key comes with the privilege-key code.
    logMessage("ServerAdmin privilege key created", LOG_WARNING, "VirtualServer", server.getServerID());
  }

  void setShutdownMessage(VirtualServer&, const std::string&) override {}

  void runPeriodicSteps(VirtualServer& server, int64_t nowMs) override { server.updateTalkStatus(nowMs); }

  void handleFileTransferEnd(VirtualServer& server, const FileTransferEvent& event) override {
    deliverFileTransferResult(server, event);
  }

  bool pruneClient(VirtualServer& server, uint64_t clientDatabaseId) override {
    return dbDeleteClient(server.getServerID(), clientDatabaseId) == ERROR_ok;
  }

  void resetMonthlyTraffic(VirtualServer&) override {}

 private:
  std::vector<std::string> addressesOf(uint64_t serverId) {
    std::lock_guard<std::mutex> lock(m_AddressMutex);
    return m_Addresses[serverId];
  }

  // Until the packet handler owns the sockets, the port is only checked.
  uint32_t checkPort(VirtualServer& server, const std::vector<std::string>& addresses) {
    UDPServer* udp = m_Manager.udpServer();
    if (udp == nullptr) return ERROR_ok;
    const auto port = static_cast<uint16_t>(server.getVariableAsInt(server_prop::virtualserver_port));
    const int32_t bound = udp->bindPort(nullptr, addresses, port, true);
    if (bound == UDPServer::BIND_ADDRESS_IN_USE) return ERROR_port_already_in_use;
    if (bound < 0) return ERROR_unable_to_bind_network_port;
    return ERROR_ok;
  }

  VirtualServerManager& m_Manager;
  std::mutex m_AddressMutex;
  std::map<uint64_t, std::vector<std::string>> m_Addresses;  // by server id, from create; m_AddressMutex
};

}  // namespace

std::unique_ptr<VirtualServerAssembly> makeCoreAssembly(VirtualServerManager& manager) {
  return std::make_unique<CoreAssembly>(manager);
}
