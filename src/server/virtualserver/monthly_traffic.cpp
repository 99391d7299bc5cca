// The monthly file-transfer counters held in memory, zeroed when the manager
// finds a new calendar month (it clears the stored ones itself).

#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

void VirtualServer::resetMonthlyTraffic() {
  ServerLock lock(*this);
  setVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded, 0);
  setVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded, 0);
  ChanClients* tree = chanClients();
  if (tree == nullptr) return;
  std::vector<uint16_t> ids;
  tree->getClientIDList(ids);
  for (uint16_t id : ids) {
    if (Client* client = tree->getClient(id)) {
      client->setVariableAsUInt64(client_prop::client_month_bytes_downloaded, 0);
      client->setVariableAsUInt64(client_prop::client_month_bytes_uploaded, 0);
    }
  }
}
