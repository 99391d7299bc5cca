// Who the invoker of a command is and what it may do.

#include "common/ids/error_codes.h"

#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

// Yields 0 when the session has no login record, which clientPermissionValue takes as the guest
// group.
uint64_t ServerParser::getInstanceClientDbId(const CommandInvoker& invoker, const TransmissionReceiveBase& receive) {
  SharedLock<SharedMutex> lock(sessionLock);
  auto it = queryLogins.find({&receive, invoker.connectionId});
  return it == queryLogins.end() ? 0 : it->second.clientDatabaseId;
}

std::optional<QuerySessionLogin> ServerParser::queryLoginOf(const TransmissionReceiveBase& receive,
                                                            uint64_t connectionId) {
  SharedLock<SharedMutex> lock(sessionLock);
  const auto it = queryLogins.find({&receive, connectionId});
  if (it == queryLogins.end()) return std::nullopt;
  // Copied out while the lock is held, since the record may change or go once it is released.
  return QuerySessionLogin{it->second.clientDatabaseId, it->second.loginName};
}

// Server 0 means the instance, so the id comes from the query login; otherwise it is the database
// id the client has on that server, or 0 if the client is not found there.
uint64_t ServerParser::getInvokerDbId(const CommandInvoker& invoker, const TransmissionReceiveBase& receive,
                                      uint64_t serverId) {
  if (serverId == 0) return getInstanceClientDbId(invoker, receive);
  std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId);
  if (!server) return 0;
  VirtualServerBase::ServerLock lock(*server);
  VirtualServer::ClientPlace place;
  return server->findClientPlace(invoker.clientId, place) ? place.databaseId : 0;
}

int32_t ServerParser::invokerPermission(VirtualServer* server, const CommandInvoker& invoker,
                                        const TransmissionReceiveBase& receive, uint32_t permissionId,
                                        std::optional<uint64_t> channelId) {
  // Fetched first, so sessionLock is already released when clientPermissionValue takes
  // instancePermissionLock, which must come before it in the lock order.
  const uint64_t instanceDbId = getInstanceClientDbId(invoker, receive);
  return clientPermissionValue(invoker.clientId, instanceDbId, server, permissionId, channelId);
}

int32_t ServerParser::clientPermissionValue(uint16_t clientId, uint64_t instanceClientDbId, VirtualServer* server,
                                            uint32_t permissionId, std::optional<uint64_t> channelId) {
  int32_t value = 0;
  {
    // The block ends this hold before ServerLock is taken below; keeping it would reverse the lock
    // order, in which ServerLock comes first.
    LockGuard<RecursiveMutex> lock(instancePermissionLock);
    if (instanceClientDbId != 0) {
      value = m_InstancePermissions->resolvePermission(instanceClientDbId, std::nullopt, permissionId, nullptr, 0);
    } else {
      // A query session that has not logged in acts as the guest group.
      value = m_InstancePermissions->getServerGroupPermission(m_GuestQueryGroup, permissionId);
    }
  }
  if (server == nullptr) return value;
  // A voice client of the channel tree and a ServerQuery session on the
  // server resolve alike: their database id in the channel asked about, or
  // their own, over the instance value.
  VirtualServerBase::ServerLock lock(*server);
  VirtualServer::ClientPlace client;
  // Without a client that has a database id on this server there is nothing to resolve there, so
  // the instance value stands.
  if (!server->findClientPlace(clientId, client) || client.databaseId == 0) return value;
  return server->permissions().resolveClientPermission(client.databaseId, channelId.value_or(client.channelId),
                                                       permissionId, value);
}

// The result holds for the moment of the check: this function's ServerLock ends on return, so a
// caller must not take it as a promise that the client stays.
ResultCode checkInvokerClientId(VirtualServer* server, const CommandInvoker& invoker) {
  if (server == nullptr) return ERROR_ok;
  VirtualServerBase::ServerLock lock(*server);
  return server->isClientOnline(invoker.clientId) ? ERROR_ok : ERROR_invalid_clientid;
}
