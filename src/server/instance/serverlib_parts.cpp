/*
 * Adapts the real UDPServer and VirtualServerManager to the part interfaces the start works with.
 * Each adapter owns its object as a member and forwards calls to it. The UDP part has to be made
 * first, because the manager factory takes the server out of it and hands the manager a plain
 * pointer. The factories sit in one global set that callers can change through a reference and
 * later put back.
 */
#include "server/instance/serverlib_parts.h"

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/net/udp_server.h"
#include "server/instance/dispatcher_assembly.h"
#include "server/manager/query_service.h"
#include "server/manager/virtualservermanager.h"

namespace {

// Hands a datagram to the host's hook, which may replace it.
UdpPacketHook hostDatagramHook(void (*hook)(const char**, unsigned int*)) {
  if (hook == nullptr) return {};
  // The host's hook takes other pointer and length types, so it works on local copies. Both are
  // written back afterwards, which lets the hook swap the buffer as well as change its length.
  return [hook](uint8_t** data, uint32_t* length) {
    const char* bytes = reinterpret_cast<const char*>(*data);
    unsigned int size = *length;
    hook(&bytes, &size);
    *data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes));
    *length = size;
  };
}

class UdpServerPart : public ServerLibUdpPart {
 public:
  UdpServerPart(uint64_t threads, const KL3ServerCallbacks& callbacks)
      : server(static_cast<int32_t>(threads), hostDatagramHook(callbacks.onIncomingDatagram),
               hostDatagramHook(callbacks.onOutgoingDatagram)) {
    server.start();
  }
  void shutdown() override { server.shutdown(); }
  UDPServer server;
};

class ManagerPart : public ServerLibManagerPart {
 public:
  ManagerPart(UDPServer* udp, const KL3ServerCallbacks& callbacks, const Cryptlib& crypto, ResultCode& result)
      : manager(udp, callbacks, &crypto, result) {
    // A manager that reported an error gets no dispatcher, yet the object still exists and is
    // returned to the start.
    if (result == ERROR_ok) attachCommandDispatcher(manager);
  }
  ResultCode beginLoadingServers(std::function<void(ResultCode)> whenLoaded) override {
    return manager.beginLoadingServers(std::move(whenLoaded));
  }
  void openQueryListeners() override { manager.openQueryListeners(); }
  void acceptQueryConnections() override { manager.acceptQueryConnections(); }
  ResultCode createDueDefaultServer() override { return manager.createDueDefaultServer(); }
  void reloadFiles() override {
    // The local shared_ptr keeps the query service alive for the whole reload; without a service
    // nothing happens.
    if (const std::shared_ptr<QueryService> query = manager.queryService()) query->reloadFiles();
  }
  void setRevocationLists(const RevocationLists* lists) override { manager.setRevocationLists(lists); }
  std::shared_ptr<Query_Api_Key_Manager> apiKeys() override { return manager.apiKeys(); }
  VirtualServerManager manager;
};

ServerLibPartFactories defaultFactories() {
  ServerLibPartFactories factories;
  factories.makeUdpServer = [](uint64_t threads, const KL3ServerCallbacks& callbacks) {
    return std::unique_ptr<ServerLibUdpPart>(std::make_unique<UdpServerPart>(threads, callbacks));
  };
  factories.makeManager = [](ServerLibUdpPart* udpPart, const KL3ServerCallbacks& callbacks, const Cryptlib& crypto,
                             ResultCode& result) {
    // Null when no UDP part was built or when a replaced factory made another type; the manager
    // then gets a null UDPServer.
    auto* udp = dynamic_cast<UdpServerPart*>(udpPart);
    return std::unique_ptr<ServerLibManagerPart>(
        std::make_unique<ManagerPart>(udp != nullptr ? &udp->server : nullptr, callbacks, crypto, result));
  };
  return factories;
}

ServerLibPartFactories g_factories = defaultFactories();

}  // namespace

ServerLibPartFactories& serverLibPartFactories() { return g_factories; }

// Replaces both factories at once; parts already built are untouched, since their owners hold
// them.
void resetServerLibPartFactories() { g_factories = defaultFactories(); }
