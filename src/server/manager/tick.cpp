// The manager's periodic work: the 100 ms tick on the timer thread (with the
// return of freed heap after a burst) and the 180 s maintenance on a worker
// thread (pruning old clients, the monthly traffic reset).

#include <ctime>
#include <stdexcept>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/client_statements.h"
#include "server/database/database_query.h"
#include "server/database/server_statements.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/admission/client_version_verifier.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "weblist/weblist_announcer.h"

namespace {
constexpr const char* kChannel = "VirtualSvrMgr";

std::string machineId() {
  return MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::machine_id);
}

// Year and month of a time in UTC.
std::pair<int, int> utcMonth(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  return {parts.tm_year, parts.tm_mon};
}

// What the server-list announce step reads; the caller holds the lock.
Korvalink3WebList::ServerSnapshot webListSnapshot(VirtualServer& server) {
  Korvalink3WebList::ServerSnapshot snapshot;
  snapshot.serverId = server.getServerID();
  snapshot.weblistEnabled = server.getVariableAsBool(server_prop::virtualserver_weblist_enabled);
  snapshot.ip = server.getVariableAsString(server_prop::virtualserver_ip);
  snapshot.port = static_cast<uint16_t>(server.getVariableAsUInt(server_prop::virtualserver_port));
  snapshot.values.password = server.getVariableAsBool(server_prop::virtualserver_flag_password);
  snapshot.values.createChannels = server.channels().defaultGroupCanCreateChannels();
  snapshot.values.maxClients = static_cast<uint16_t>(server.getVariableAsUInt(server_prop::virtualserver_maxclients));
  // Query sessions are no listeners of the public list.
  snapshot.values.clientsOnline =
      static_cast<uint16_t>(server.getVariableAsUInt(server_prop::virtualserver_clientsonline) -
                            server.getVariableAsUInt(server_prop::virtualserver_queryclientsonline));
  snapshot.values.name = server.getVariableAsString(server_prop::virtualserver_name);
  return snapshot;
}
}  // namespace

void VirtualServerManager::onTimer(uint64_t nowMs) {
  // Each tick allows a few failed client-version checks again.
  ClientVersionVerifier::processDefault().resetFailures();
  const int64_t now = static_cast<int64_t>(nowMs);
  const bool announceDue = m_WebList && m_WebList->cycleDue(now);
  std::set<uint64_t> ids;
  getServerIds(ids);
  for (uint64_t id : ids) {
    if (getServerStatus(id) != SERVER_STATUS_ONLINE) continue;  // "online virtual" gets no housekeeping
    ServerRef server = getServer(id);
    if (!server) continue;
    m_Assembly->runPeriodicSteps(*server, now);
    if (announceDue) {
      // Read under the server's lock, announced after it.
      Korvalink3WebList::ServerSnapshot snapshot;
      {
        VirtualServerBase::ServerLock lock(*server);
        snapshot = webListSnapshot(*server);
      }
      m_WebList->announce(snapshot, now);
    }

    std::vector<FileTransferEvent> events;
    {
      LockGuard lock(m_EventMutex);
      auto [first, last] = m_FileTransferEvents.equal_range(id);
      for (auto it = first; it != last; ++it) events.push_back(std::move(it->second));
      m_FileTransferEvents.erase(first, last);
    }
    for (const FileTransferEvent& event : events) m_Assembly->handleFileTransferEnd(*server, event);
  }
  if (announceDue) m_WebList->endCycle(now);
  // After a burst (a crowd joining), the heap it freed goes back.
  m_HeapReturn.tick(nowMs);
}

void VirtualServerManager::startMaintenance() {
  m_Maintenance->async_wait([this](const boost::system::error_code& error) { hourlyHandler(error); });
}

void VirtualServerManager::hourlyHandler(const boost::system::error_code& error) {
  if (error) {
    logMessage("hourlyHandler throwed: " + error.message(), LOG_ERROR, kChannel, 0);
    return;
  }
  pruneInactiveClients();
  logMonthlyIntervalFailure(runMonthlyInterval());
  // An absolute schedule: a long run is followed at once by the next.
  m_MaintenanceExpiry += m_Options.maintenanceInterval;
  m_Maintenance->expires_at(m_MaintenanceExpiry);
  startMaintenance();
}

void VirtualServerManager::pruneInactiveClients() {
  std::multimap<uint64_t, uint64_t> clients;
  // Nothing to prune, or a list the database refused: the next run looks again.
  if (const ResultCode listed = listClientsToPrune(clients); listed.failed()) {
    if (listed != ERROR_database_empty_result_set)
      logMessage(std::string("unable to list the clients to prune: ") + listed.message(), LOG_WARNING, kChannel, 0);
    return;
  }
  ServerRef current;
  uint64_t currentId = 0;
  for (const auto& [serverId, clientDbId] : clients) {
    if (serverId != currentId) {
      current = getServer(serverId);
      currentId = serverId;
    }
    // Clients of servers that are not loaded are found again by a later run.
    if (!current) continue;
    if (m_Assembly->pruneClient(*current, clientDbId)) m_Options.prunePause();
  }
}

void VirtualServerManager::logMonthlyIntervalFailure(ResultCode result) {
  if (result.failed())
    logMessage(std::string("the monthly interval failed, the next run tries again: ") + result.message(), LOG_WARNING,
               kChannel, 0);
}

ResultCode VirtualServerManager::runMonthlyInterval() {
  const int64_t now = wallNow();
  if (utcMonth(m_MonthlyTimestamp) == utcMonth(now)) return ERROR_ok;

  if (!m_HttpFileTransfer) {
    logMessage("executing monthly interval", LOG_INFO, kChannel, 0);
    // A refused list or reset keeps the timestamp, so the next run clears
    // again (clearing twice does no harm).
    std::set<uint64_t> stored;
    if (const uint32_t listed = dbListServerIds(stored); listed != ERROR_ok) return listed;
    for (uint64_t id : stored) {
      DatabaseQuery query;
      query.setSQL("client_clear_traffic_stats.sql");
      query.setUInt64("server_id", id);
      if (const uint32_t code = query.execute(); code != ERROR_ok) return code;
    }
    logMessage("reset virtualserver traffic statistics", LOG_INFO, kChannel, 0);
    DatabaseQuery query;
    query.setSQL("server_clear_traffic_stats.sql");
    query.setString("machine_id", machineId());
    const uint32_t cleared = query.execute();
    if (cleared != ERROR_ok) return cleared;  // the timestamp stays: the next run tries again
    std::set<uint64_t> loaded;
    getServerIds(loaded);
    for (uint64_t id : loaded) {
      if (getServerStatus(id) != SERVER_STATUS_ONLINE) continue;
      if (ServerRef server = getServer(id)) m_Assembly->resetMonthlyTraffic(*server);
    }
  }

  m_MonthlyTimestamp = now;
  MultiPurposeSingleton::instance().setMonthlyTimestamp(now);
  return MultiPurposeSingleton::instance().saveInstanceProperties(machineId());
}
