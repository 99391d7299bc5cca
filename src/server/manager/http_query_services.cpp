/*
 * Answers the HTTP query's questions by passing each on to where the fact is kept: the manager for
 * the key store, the dispatcher and the wait for starting servers, free functions for command
 * scopes, ports, status and version. The adapter caches nothing and holds a plain reference to the
 * manager. A missing key store or dispatcher reads as no key or no login, not as an error.
 */
#include "server/manager/http_query_services.h"

#include "common/ids/error_codes.h"
#include "server/apikeys/api_key_command_scopes.h"
#include "server/database/server_statements.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/host/server_status.h"
#include "server/manager/command_dispatcher.h"
#include "server/host/version.h"
#include "server/manager/virtualservermanager.h"

namespace {

class Server_Http_Query_Services : public Http_Query_Services {
 public:
  explicit Server_Http_Query_Services(VirtualServerManager& manager) : m_Manager(manager) {}

  std::optional<Http_Query_Key> verifyApiKey(const std::string& keyText) override {
    // The shared copy keeps the key store alive until the check is done.
    std::shared_ptr<Query_Api_Key_Manager> keys = m_Manager.apiKeys();
    if (!keys) return std::nullopt;
    const std::optional<Query_Api_Key> key = keys->verify(keyText);
    if (!key) return std::nullopt;
    return Http_Query_Key{key->serverId, key->ownerClientDbId, static_cast<int32_t>(key->scope)};
  }

  bool commandKnown(std::string_view commandLine) override { return apiKeyCommandKnown(commandLine); }

  bool commandAllowed(std::string_view commandLine, int32_t scope) override {
    return apiKeyCommandAllowed(commandLine, scope);
  }

  bool serverByPort(uint16_t port, uint64_t& serverId) override {
    // A database failure gives the same false as a port without a server.
    return dbGetServerByPort(port, serverId) == ERROR_ok;
  }

  bool serverOnline(uint64_t serverId) override {
    // Waits a bounded time for a server still starting, so the status read next is its settled one
    // where possible.
    m_Manager.awaitStartingServer(serverId);
    return getServerStatus(serverId) == SERVER_STATUS_ONLINE;
  }

  std::optional<uint64_t> loginClientDbId(const TransmissionReceiveBase& receive, uint64_t connectionId) override {
    CommandDispatcher* dispatcher = m_Manager.dispatcher();
    if (dispatcher == nullptr) return std::nullopt;
    const std::optional<QuerySessionLogin> login = dispatcher->queryLoginOf(receive, connectionId);
    if (!login) return std::nullopt;
    return login->clientDatabaseId;
  }

  std::string versionText() override { return getVersionText(); }

 private:
  VirtualServerManager& m_Manager;
};

}  // namespace

std::shared_ptr<Http_Query_Services> makeHttpQueryServices(VirtualServerManager& manager) {
  return std::make_shared<Server_Http_Query_Services>(manager);
}
