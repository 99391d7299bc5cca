// Where permissions are set on this server (permfind) and every setting that
// takes part in one client's permissions in one channel (permoverview).

#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Lists where the given permissions are set. Needs a connected invoker: id 0 and unknown ids are
// refused before the permission check, which uses the invoker's own channel. Query clients get the
// result without the leading command name.
ResultCode PermissionOperations::permFind(uint16_t invokerId, const std::vector<int32_t>& permissionIds) {
  constexpr uint32_t findPermission = idOf(PermissionId::b_virtualserver_permission_find);
  // Held from the lookup of the invoker until the reply is sent, so the check and the answer see
  // the same state. resolveClientPermission takes the lock again, so it has to allow nested
  // locking by one thread.
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  if (resolveClientPermission(invoker.databaseId, invoker.channelId, findPermission) == 0)
    return ResultCode::refusal(findPermission);
  CommandBuilder text;
  if (!invoker.isQuery) text.addToken("notifypermfind");
  m_Server.permissionManager().findPermission(text, permissionIds);
  // For a voice client, a text that still holds just the command name means that nothing was
  // found, so an error is returned in place of an empty notification.
  if (text.isSingleToken()) return ERROR_invalid_permission_id;
  m_Server.sendCommandToClient(VirtualServer::makeCommandPacket(text, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}

// Invoker id 0 skips the permission checks. Other invokers need the right to view their own
// overview or the one to view anybody's, both resolved in the channel they are in, not in the
// channel asked about.
ResultCode PermissionOperations::permOverview(uint16_t invokerId, uint64_t databaseId, uint64_t channelId,
                                              int32_t permissionId, const std::string& returnCode) {
  constexpr uint32_t viewAny = idOf(PermissionId::b_client_permissionoverview_view);
  constexpr uint32_t viewOwn = idOf(PermissionId::b_client_permissionoverview_own);
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId != 0) {
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    // The narrower right counts just for the invoker's own database id. Without it the wider right
    // still opens the own overview, and a refusal names the wider one.
    const bool own = invoker.databaseId == databaseId &&
                     resolveClientPermission(invoker.databaseId, invoker.channelId, viewOwn) != 0;
    if (!own && resolveClientPermission(invoker.databaseId, invoker.channelId, viewAny) == 0)
      return ResultCode::refusal(viewAny);
  }
  CommandBuilder text;
  if (invokerId == 0 || !invoker.isQuery) {
    text.addToken("notifypermoverview");
    text.addUInt64("cldbid", databaseId);
    text.addUInt64("cid", channelId);
  }
  if (!returnCode.empty()) text.addKeyValue("return_code", returnCode, true);
  const PermissionManager::ParentLookup parents = m_Server.parentLookup();
  m_Server.permissionManager().permissionOverview(text, databaseId, channelId, permissionId, &parents);
  if (invokerId != 0) m_Server.sendCommandToClient(VirtualServer::makeCommandPacket(text, invokerId), NOTIFY_REPLY, 0);
  return ERROR_ok;
}
