// The manager's meeting point with the server core: a VirtualServer with
// its own Server_Packet_Handler on the process UDP sockets, its init, start
// and stop, the ServerAdmin banner and the housekeeping steps the core
// offers so far.

#include <utility>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/client_statements.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/manager/virtualservermanager.h"
#include "server/net/server_packet_handler.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/housekeeping/server_housekeeping.h"
#include "server/virtualserver/keys/privilege_keys.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Keeps no state of its own beyond the manager reference, so each call acts on the VirtualServer
// it is handed and the class needs no lock. The manager calls through the VirtualServerAssembly
// interface and decides when a server is created, started or ticked; these overrides hold just the
// core calls.
class CoreAssembly : public VirtualServerAssembly {
 public:
  explicit CoreAssembly(VirtualServerManager& manager) : m_Manager(manager) {}

  // makePacketHandler gives null while the manager lacks its UDP server, packet limiter or
  // dispatcher, and that null is handed on as it is, so these must be in place before a server is
  // created.
  std::shared_ptr<VirtualServer> create(uint64_t serverId, uint16_t port, const Variables& properties,
                                        const std::vector<std::string>& voiceAddresses) override {
    // The server owns the handler from here on; its shared reference stops
    // the server (and with it the handler) when the last holder lets go.
    return VirtualServer::create(m_Manager.ioContext(), serverId, properties, &m_Manager, port,
                                 m_Manager.makePacketHandler(serverId, voiceAddresses, port));
  }

  // Channels come in by value: a caller that is done with its list moves it in, while addServer
  // and createDefaultServer pass a named list and so give a copy.
  ResultCode init(VirtualServer& server, KL3ChannelCreationParamsList channels,
                  const VirtualServerInitFlags& flags) override {
    return server.init(std::move(channels), flags);
  }

  ResultCode start(VirtualServer& server, const std::vector<std::string>& voiceAddresses) override {
    // The port is read from the server's own properties, so a server brought up virtually gets its
    // sockets on the port it already carries.
    const auto port = static_cast<uint16_t>(server.getVariableAsUInt(server_prop::virtualserver_port));
    return server.start(m_Manager.makePacketHandler(server.getServerID(), voiceAddresses, port));
  }

  void printServerAdminToken(VirtualServer& server, const std::string& token) override {
    createServerAdminPrivilegeKey(server, token);
  }

  void setShutdownMessage(VirtualServer& server, const std::string& text) override { server.setStopMessage(text); }

  // One nowMs serves all steps of a tick, so they judge by the same moment. The channel step takes
  // it unsigned, where a negative time would turn into a huge one.
  void runPeriodicSteps(VirtualServer& server, int64_t nowMs) override {
    server.updateTalkStatus(nowMs);
    server.channels().removeExpiredEmptyChannels(static_cast<uint64_t>(nowMs));
    server.housekeeping().kickIdleClients(nowMs);
    server.housekeeping().tickAntiFlood(nowMs);
    server.housekeeping().removeExpiredBans(nowMs);
    server.housekeeping().pruneComplaints(nowMs);
    server.housekeeping().updateTotalPacketLoss(nowMs);
    server.housekeeping().expireTemporaryPasswords(nowMs);
  }

  void handleFileTransferEnd(VirtualServer& server, const FileTransferEvent& event) override {
    deliverFileTransferResult(server, event);
  }

  bool pruneClient(VirtualServer& server, uint64_t clientDatabaseId) override {
    return server.records().pruneClients(clientDatabaseId);
  }

  void resetMonthlyTraffic(VirtualServer& server) override { server.traffic().resetMonthlyTraffic(); }

 private:
  // Not owned: the manager has to outlive this object.
  VirtualServerManager& m_Manager;
};

}  // namespace

std::unique_ptr<VirtualServerAssembly> makeCoreAssembly(VirtualServerManager& manager) {
  return std::make_unique<CoreAssembly>(manager);
}
