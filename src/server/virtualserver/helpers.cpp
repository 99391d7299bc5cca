// Small operations of a VirtualServer that many others share: permission
// lookups bound to the channel tree, log names of stored clients, traffic
// counters, connection-information figures and the stale-password filter.

#include <string>
#include <utility>
#include <vector>

#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/server_statements.h"
#include "server/permissions/tree_parent_lookup.h"
#include "server/virtualserver/virtualserver_kl3.h"

PermissionManager::ParentLookup VirtualServer::parentLookup() {
  // Runs inside a resolution, under the caller's lock.
  return treeParentLookup(chanClients());
}

int32_t VirtualServer::resolveClientPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                               int32_t unsetValue) {
  ServerLock lock(*this);
  const PermissionManager::ParentLookup parents = parentLookup();
  const std::optional<uint64_t> channel = channelId != 0 ? std::optional<uint64_t>(channelId) : std::nullopt;
  return m_Permissions->resolvePermission(databaseId, channel, permissionId, &parents, unsetValue);
}

int32_t VirtualServer::resolveClientPermissionAsked(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                                    int32_t unsetValue, uint32_t& askedPermissionId) {
  const int32_t value = resolveClientPermission(databaseId, channelId, permissionId, unsetValue);
  askedPermissionId = permissionId;
  return value;
}

std::pair<uint64_t, uint64_t> VirtualServer::getClientChannelGroup(uint64_t channelId, uint64_t databaseId) {
  ServerLock lock(*this);
  const PermissionManager::ParentLookup parents = parentLookup();
  return m_Permissions->findClientChannelGroup(channelId, databaseId, &parents);
}

uint32_t VirtualServer::getLastCheckedPermission() const { return m_Permissions->lastAskedPermission(); }

std::string VirtualServer::describeClientForLog(uint64_t databaseId) {
  if (databaseId == 0) return "'server'(id:0)";
  ServerLock lock(*this);
  std::string nickname = "<invalid client>";
  if (ChanClients* tree = chanClients()) {
    std::string found;
    std::string uniqueId;
    if (tree->clientIDCache().getByDatabaseID(databaseId, found, uniqueId) == ERROR_ok) nickname = found;
  }
  return "'" + nickname + "'(id:" + std::to_string(databaseId) + ")";
}

uint32_t VirtualServer::addTransferredBytes(uint64_t uploaded, uint64_t downloaded) {
  ServerLock lock(*this);
  const std::pair<uint64_t, uint64_t> counters[] = {
      {server_prop::virtualserver_month_bytes_downloaded, downloaded},
      {server_prop::virtualserver_total_bytes_downloaded, downloaded},
      {server_prop::virtualserver_month_bytes_uploaded, uploaded},
      {server_prop::virtualserver_total_bytes_uploaded, uploaded},
  };
  for (const auto& [index, bytes] : counters) setVariableAsUInt64(index, getVariableAsUInt64(index) + bytes);
  return dbUpdateServerTrafficStats(getServerID(), uploaded, downloaded);
}

std::vector<TemporaryPassword> VirtualServer::dropStaleTemporaryPasswords(std::vector<TemporaryPassword> passwords) {
  std::vector<TemporaryPassword> kept;
  kept.reserve(passwords.size());
  for (TemporaryPassword& password : passwords) {
    if (password.hash == temporaryPasswordHash(password.plaintext)) kept.push_back(std::move(password));
  }
  return kept;
}

uint32_t VirtualServer::appendFileTransferStatsById(uint16_t, CommandBuilder& builder) {
  // The figures of a client's running transfers come with the file-transfer
  // service; a server without one reports none.
  builder.addUInt64("connection_filetransfer_bandwidth_sent", 0);
  builder.addUInt64("connection_filetransfer_bandwidth_received", 0);
  return ERROR_ok;
}
