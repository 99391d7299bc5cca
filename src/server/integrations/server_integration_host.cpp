// Memberships and clients of the virtual server for its integration manager.

#include "server/integrations/server_integration_host.h"

#include "common/variables/client_properties.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

void ServerIntegrationHost::grantServerGroup(uint64_t groupId, uint64_t databaseId) {
  // Whatever the server answers (a group that is gone, a member already),
  // the manager's view stays as computed.
  m_Server.groups().serverGroupAddClient(0, groupId, {databaseId}, false, true);
}

void ServerIntegrationHost::withdrawServerGroup(uint64_t groupId, uint64_t databaseId) {
  m_Server.groups().serverGroupDelClient(0, groupId, {databaseId}, false);
}

bool ServerIntegrationHost::activeIntegrationsInfo(uint16_t clientId, std::string& info) {
  ChanClients* tree = m_Server.chanClients();
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  info = client->getVariableAsString(client_prop::client_active_integrations_info);
  return true;
}
