#include "server/commands/server_operations.h"

#include <ctime>
#include <vector>

#include "common/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver_kl3.h"

void refreshServerStatusProperties(VirtualServer& server) {
  uint64_t queryClients = 0;
  const std::vector<uint16_t> tableClients = server.onlineClientIds();
  for (uint16_t id : tableClients) queryClients += server.getClient(id)->isQuery ? 1 : 0;
  uint64_t treeClients = 0;
  uint64_t channels = 0;
  if (ChanClients* tree = server.chanClients()) {
    treeClients = tree->getClientCount();
    std::vector<uint64_t> ids;
    tree->getChannelIDList(ids);
    channels = ids.size();
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t started = server.startTime();
  server.setVariableAsUInt(server_prop::virtualserver_clientsonline,
                           static_cast<uint32_t>(tableClients.size() + treeClients));
  server.setVariableAsUInt(server_prop::virtualserver_queryclientsonline, static_cast<uint32_t>(queryClients));
  server.setVariableAsUInt(server_prop::virtualserver_channelsonline, static_cast<uint32_t>(channels));
  server.setVariableAsUInt64(server_prop::virtualserver_uptime,
                             started > 0 && now > started ? static_cast<uint64_t>(now - started) : 0);
}

// The edit, the text message and the connection report belong to the server's client
// handling; until it offers them, each answers that they can't be done yet.
uint32_t editRunningServer(VirtualServer&, uint16_t, ParameterParser&, bool) { return ERROR_not_implemented; }

uint32_t sendServerConnectionInfoTo(VirtualServer&, uint16_t) { return ERROR_not_implemented; }

uint32_t sendServerTextMessage(VirtualServer&, const std::string&) { return ERROR_not_implemented; }
