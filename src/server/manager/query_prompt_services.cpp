/*
 * Supplies the SSH prompt with a login name, a voice port and a server status, asking the
 * dispatcher, the manager's registry and the status table afresh on each call. What is not there
 * becomes an empty name or no port, so the prompt has no error to handle. The manager is held by
 * reference and must outlive the object.
 */
#include "server/manager/query_prompt_services.h"

#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/manager/command_dispatcher.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

class Server_Query_Prompt_Services : public Query_Prompt_Services {
 public:
  explicit Server_Query_Prompt_Services(VirtualServerManager& manager) : m_Manager(manager) {}

  std::string loginName(const TransmissionReceiveBase& receive, uint64_t connectionId) override {
    CommandDispatcher* dispatcher = m_Manager.dispatcher();
    if (dispatcher == nullptr) return {};
    const std::optional<QuerySessionLogin> login = dispatcher->queryLoginOf(receive, connectionId);
    return login ? login->loginName : std::string();
  }

  std::optional<uint16_t> voicePort(uint64_t serverId) override {
    // The reference keeps the server alive while its port is read, even if the registry drops it
    // meanwhile.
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
