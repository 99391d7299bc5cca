#pragma once
// The integration manager's view of its virtual server: memberships go
// through the server's own group operations as the server itself (no
// permission checks, changes announced), and clients are the voice clients
// of its channel tree.
//
// Threads: called by the manager under the server's lock.

#include <cstdint>
#include <string>

#include "server/integrations/integration_manager.h"
#include "server/virtualserver/virtualserver_kl3.h"

class ServerIntegrationHost : public IntegrationGroupSink, public IntegrationClientLookup {
 public:
  explicit ServerIntegrationHost(VirtualServer& server) : m_Server(server) {}

  void grantServerGroup(uint64_t groupId, uint64_t databaseId) override;
  void withdrawServerGroup(uint64_t groupId, uint64_t databaseId) override;
  bool activeIntegrationsInfo(uint16_t clientId, std::string& info) REQUIRES(m_Server.serverMutex()) override;

 private:
  VirtualServer& m_Server;
};
