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

// Gives other operations of the virtual server small lookups and counter updates. Those that read
// the tree or change variables take the ServerLock themselves, except parentLookup, which relies
// on its caller's. Permission refusals pass through refuseWith, which leaves the failed permission
// in the shared permission manager beside the error it returns.
PermissionManager::ParentLookup VirtualServer::parentLookup() {
  // Runs inside a resolution, under the caller's lock.
  return treeParentLookup(chanClients());
}

// The id is stored before the error is returned, so whoever handles the error can read which
// permission failed. The next refusal overwrites it.
uint32_t VirtualServer::refuseWith(uint32_t permissionId) {
  m_Permissions->failedPermId = static_cast<int32_t>(permissionId);
  return ERROR_insufficient_client_permissions;
}

std::string VirtualServer::describeClientForLog(uint64_t databaseId) {
  // Database id 0 stands for the server and needs neither the lock nor the cache.
  if (databaseId == 0) return "'server'(id:0)";
  ServerLock lock(*this);
  // Stays in place when there is no tree or the cache doesn't know the id, so a log line always
  // gets a name.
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
  // Adds to the stored value, which is why the lock is held: with 1000 stored and 200 downloaded,
  // both download counters grow by 200.
  for (const auto& [index, bytes] : counters) setVariableAsUInt64(index, getVariableAsUInt64(index) + bytes);
  // The database gets the amounts of this call, not the new totals. If it fails, the counters in
  // memory have already grown.
  return dbUpdateServerTrafficStats(getServerID(), uploaded, downloaded);
}

bool VirtualServer::defaultGroupCanCreateChannels() {
  ServerLock lock(*this);
  std::vector<PermissionItem> perms;
  const uint64_t group = getVariableAsUInt64(server_prop::virtualserver_default_server_group);
  // If the group's permissions can't be read, the answer is no.
  if (m_Permissions->getServerGroupPerms(group, perms) != ERROR_ok) return false;
  for (const char* name : {"b_channel_create_permanent", "b_channel_create_semi_permanent", "b_channel_create_temporary"}) {
    const auto id = static_cast<int32_t>(getPermissionIdByName(name));
    for (const PermissionItem& item : perms) {
      // One of the three permissions is enough, but it must be above 0 and not negated.
      if (item.permissionId == id && item.value > 0 && !item.negated) return true;
    }
  }
  return false;
}

// Keeps a password only if its stored hash equals the one computed from its plaintext now. The
// list is taken by value so that kept entries can be moved, in their old order.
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
