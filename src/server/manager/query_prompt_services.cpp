#include "server/manager/query_prompt_services.h"

#include <mutex>
#include <shared_mutex>

#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

class Server_Query_Prompt_Services : public Query_Prompt_Services {
 public:
  explicit Server_Query_Prompt_Services(VirtualServerManager& manager) : m_Manager(manager) {}

  std::string loginName(const TransmissionReceiveBase& receive, uint64_t connectionId) override {
    ServerParser* parser = m_Manager.parser();
    if (parser == nullptr) return {};
    std::shared_lock<std::shared_mutex> sessions(parser->sessionLock);
    const auto login = parser->queryLogins.find({&receive, connectionId});
    return login == parser->queryLogins.end() ? std::string() : login->second.loginName;
  }

  std::optional<uint16_t> voicePort(uint64_t serverId) override {
    const std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId);
    if (!server) return std::nullopt;
    return static_cast<uint16_t>(server->voicePort());
  }

  int32_t serverStatus(uint64_t serverId) override { return getServerStatus(serverId); }

 private:
  VirtualServerManager& m_Manager;
};

}  // namespace

std::shared_ptr<Query_Prompt_Services> makeQueryPromptServices(VirtualServerManager& manager) {
  return std::make_shared<Server_Query_Prompt_Services>(manager);
}
