// Memberships and clients of the virtual server for its integration manager.

#include "server/virtualserver/integrations/server_integration_host.h"

#include <string>

#include "common/ids/error_codes.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Whatever the server answers (a group that is gone, a member already or
// not), the manager's view stays as computed; only a write the database
// refused is worth a line.
void logRefusedWrite(const char* change, uint64_t groupId, uint64_t databaseId, ResultCode result, uint64_t serverId) {
  if (result.code() < ERROR_database_error || result.code() > ERROR_database_reinvoke_command) return;
  logMessage(std::string("unable to ") + change + " server group " + std::to_string(groupId) + " for cldbid " +
                 std::to_string(databaseId) + ": " + result.message(),
             LOG_ERROR, "IntegrationManager", serverId);
}

}  // namespace

void ServerIntegrationHost::grantServerGroup(uint64_t groupId, uint64_t databaseId) {
  logRefusedWrite("grant", groupId, databaseId, m_Server.groups().serverGroupAddClient(0, groupId, {databaseId}),
                  m_Server.getServerID());
}

void ServerIntegrationHost::withdrawServerGroup(uint64_t groupId, uint64_t databaseId) {
  logRefusedWrite("withdraw", groupId, databaseId,
                  m_Server.groups().serverGroupDelClient(0, groupId, {databaseId}, false), m_Server.getServerID());
}

bool ServerIntegrationHost::activeIntegrationsInfo(uint16_t clientId, std::string& info) {
  ChanClients* tree = m_Server.chanClients();
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  info = client->getVariableAsString(client_prop::client_active_integrations_info);
  return true;
}
