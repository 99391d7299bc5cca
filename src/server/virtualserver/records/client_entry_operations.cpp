// clientdbedit and clientdbdelete of stored client entries, and the removal
// of an entry with everything kept for it, shared by clientdbdelete and the
// pruning of entries not seen for long.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/records/complain_mgr.h"
#include "server/virtualserver/files/server_files.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/clients/client_operations.h"

namespace {

constexpr const char* kLogChannel = "VirtualServer";
// The administrator's entry, which no removal may take.
constexpr const char* kProtectedUniqueId = "serveradmin";
// Shorter unique ids (the ServerQuery guest's "ServerQuery") have no avatar.
constexpr size_t kMinAvatarUniqueIdLength = 12;

}  // namespace

ResultCode ServerRecords::clientDbEdit(uint16_t invokerId, uint64_t databaseId, ParameterParser& command) {
  VirtualServer::ServerLock lock(m_Server);
  std::vector<uint16_t> online;
  if (m_Server.chanClients() != nullptr) m_Server.chanClients()->getClientIDsByDatabaseID(databaseId, online);
  // Offline: the command layer edits the stored properties itself.
  if (online.empty()) return ERROR_invalid_clientid;
  return m_Server.clients().clientEdit(invokerId, online.front(), command);
}

ResultCode ServerRecords::clientDbDelete(uint16_t invokerId, uint64_t databaseId) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId != 0) {
    ClientPlace invoker;
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    if (m_Server.permissions().resolveClientPermission(invoker.databaseId, invoker.channelId,
                                                       idOf(PermissionId::b_client_delete_dbproperties)) == 0)
      return refusal(PermissionId::b_client_delete_dbproperties);
  }
  return deleteClientEntry(databaseId, "deleteDB", true, invokerId);
}

bool ServerRecords::pruneClients(uint64_t databaseId) {
  VirtualServer::ServerLock lock(m_Server);
  return deleteClientEntry(databaseId, "pruning", false, 0) == ERROR_ok;
}

ResultCode ServerRecords::deleteClientEntry(uint64_t databaseId, const std::string& reason, bool log,
                                            uint16_t invokerId) {
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  std::vector<uint16_t> online;
  tree->getClientIDsByDatabaseID(databaseId, online);
  for (uint16_t id : m_Server.onlineClientIds())
    if (m_Server.getClient(id)->databaseId == databaseId) online.push_back(id);
  if (!online.empty()) return ERROR_client_is_online;

  std::string nickname;
  std::string uniqueId;
  if (const ResultCode error = tree->clientIDCache().getByDatabaseID(databaseId, nickname, uniqueId); error != ERROR_ok)
    return error;
  if (uniqueId == kProtectedUniqueId) return ERROR_invalid_client_type;
  std::string avatar;
  if (uniqueId.size() >= kMinAvatarUniqueIdLength) {
    std::string virtualPath;
    if (const ResultCode error = m_Server.files().avatarFile(uniqueId, virtualPath, avatar); error != ERROR_ok)
      return error;
  }
  // Described before the cache forgets it.
  const std::string described = m_Server.describeClientForLog(databaseId);
  // The client's stored memberships, its rows and everything kept for it
  // (complaints by and about it, its temporary passwords and API keys) go in
  // one transaction; memory forgets the client only once they are gone.
  ResultCode deleted = m_Server.permissionManager().clientDeleted(
      databaseId, [&] { return ResultCode(dbDeleteClient(m_Server.getServerID(), databaseId)); });
  if (deleted.failed()) {
    // Reported to the caller; the process goes on.
    logMessage("client " + reason + ": database delete failed for cldbid: " + std::to_string(databaseId) +
                   ", error: " + deleted.message(),
               LOG_ERROR, kLogChannel, m_Server.getServerID());
    return deleted;
  }
  // Not online (checked above); a client the cache does not hold has nothing to forget.
  tree->clientIDCache().removeDatabaseClient(databaseId).ignore();
  forgetTemporaryPasswordsOf(databaseId);
  if (m_Server.manager() != nullptr && m_Server.manager()->apiKeys())
    m_Server.manager()->apiKeys()->forgetOwner(databaseId);
  if (m_Complaints != nullptr) m_Complaints->removeForClient(databaseId);

  // A missing avatar is the usual case, not a failure.
  if (!avatar.empty() && CustomFileHelpers::isRegularFile(avatar)) CustomFileHelpers::deleteFile(avatar);
  if (log && m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("client " + described + " got deleted by client " + m_Server.clientLogName(invokerId), LOG_INFO,
               kLogChannel, m_Server.getServerID());
  }
  return ERROR_ok;
}
