// Small operations of a VirtualServer that many others share: permission
// lookups bound to the channel tree, log names of stored clients, traffic
// counters and connection-information figures.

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
