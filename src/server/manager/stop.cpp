// Stopping virtual servers: a server leaves the registry, and its last
// shared reference stops and frees it; the callers that need to may wait on
// the status table until the stop has finished.

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/virtualserver_fwd.h"

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";
// A quick stop ends within the first wait; a slow one is reported every period.
constexpr int64_t kFirstWaitMs = 35;
constexpr int64_t kWaitPeriodMs = 10000;
}  // namespace

ResultCode VirtualServerManager::beginStopServer(uint64_t serverId, const std::string& reason) {
  ServerRef leaving;
  {
    LockGuard lock(m_Mutex);
    auto it = m_Servers.find(serverId);
    if (it == m_Servers.end()) return ERROR_server_is_not_running;
    leaving = removeFromRegistry(it);
    if (!reason.empty()) m_Assembly->setShutdownMessage(*leaving, reason);
    setServerStatus(serverId, SERVER_STATUS_SHUTTING_DOWN);
  }
  // Released outside the registry lock: when this was the last reference,
  // the server stops right here.
  leaving.reset();
  return ERROR_ok;
}

bool VirtualServerManager::waitStopped(uint64_t serverId, bool orDeploy) {
  auto& wait = orDeploy ? m_Options.waitStatusRemovedOrDeploy : m_Options.waitStatusRemoved;
  if (wait(serverId, kFirstWaitMs)) return true;
  while (!wait(serverId, kWaitPeriodMs))
    logMessage("stopserver for sid: " + std::to_string(serverId) + " still waiting for shutdown", LOG_ERROR, kChannel,
               0);
  return true;
}

ResultCode VirtualServerManager::stopServer(uint64_t serverId, bool wait, const std::string& reason) {
  const ResultCode begun = beginStopServer(serverId, reason);
  if (begun != ERROR_ok || !wait) return begun;
  waitStopped(serverId, false);
  return ERROR_ok;
}

ResultCode VirtualServerManager::stopServerForDeploy(uint64_t serverId, int32_t, const std::string& reason) {
  const ResultCode begun = beginStopServer(serverId, reason);
  if (begun != ERROR_ok) return begun;
  waitStopped(serverId, true);
  return ERROR_ok;
}

void VirtualServerManager::stopAllServers(bool wait, const std::string& reason) {
  std::vector<uint64_t> ids;
  {
    LockGuard lock(m_Mutex);
    for (const auto& entry : m_Servers) ids.push_back(entry.first);
  }
  // ERROR_server_is_not_running only: a server stopped meanwhile needs no stop.
  for (uint64_t id : ids) stopServer(id, false, reason).ignore();
  if (wait) waitServerStatusTableEmpty();
}
