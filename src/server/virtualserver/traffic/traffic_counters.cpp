// The month and total counters of transferred file bytes; the monthly ones
// in memory are zeroed when the manager finds a new calendar month (it clears
// the stored ones itself).

#include <utility>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/server_statements.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/virtualserver_kl3.h"

// The lock covers reading and writing back each counter, so two transfers ending together cannot
// lose bytes. With 100 uploaded and 40 downloaded, both upload counters grow by 100 and both
// download counters by 40.
ResultCode ServerTraffic::addTransferredBytes(uint64_t uploaded, uint64_t downloaded) {
  VirtualServer::ServerLock lock(m_Server);
  const std::pair<uint64_t, uint64_t> counters[] = {
      {server_prop::virtualserver_month_bytes_downloaded, downloaded},
      {server_prop::virtualserver_total_bytes_downloaded, downloaded},
      {server_prop::virtualserver_month_bytes_uploaded, uploaded},
      {server_prop::virtualserver_total_bytes_uploaded, uploaded},
  };
  for (const auto& [index, bytes] : counters)
    m_Server.setVariableAsUInt64(index, m_Server.getVariableAsUInt64(index) + bytes);
  // The statement gets the added bytes, not the new sums. When it fails, the counters in memory
  // are already raised, so calling again with the same figures would count them twice there.
  return dbUpdateServerTrafficStats(m_Server.getServerID(), uploaded, downloaded);
}

void ServerTraffic::resetMonthlyTraffic() {
  VirtualServer::ServerLock lock(m_Server);
  // The server's own counters come before the tree check, so they are zeroed even when there is no
  // channel tree.
  m_Server.setVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded, 0);
  m_Server.setVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded, 0);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return;
  std::vector<uint16_t> ids;
  tree->getClientIDList(ids);
  for (uint16_t id : ids) {
    // Ids are collected first and looked up one by one; an id without a client is skipped.
    if (Client* client = tree->getClient(id)) {
      client->setVariableAsUInt64(client_prop::client_month_bytes_downloaded, 0);
      client->setVariableAsUInt64(client_prop::client_month_bytes_uploaded, 0);
    }
  }
}
