/*
 * Keeps one status per virtual server id in a map shared by the whole process, and turns a status
 * into text. One mutex guards the map: writers change it and wake the waiters while they hold it,
 * readers take a copy of the number. An id without an entry reads as offline.
 */
#include "server/server_status.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

struct StatusTable {
  std::mutex mutex;
  std::condition_variable changed;  // woken on every change, for the stop paths
  std::map<uint64_t, int32_t> status;
};

StatusTable& table() {
  static StatusTable instance;
  return instance;
}

}  // namespace

void setServerStatus(uint64_t serverId, int32_t status) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.status[serverId] = status;
  t.changed.notify_all();
}

int32_t getServerStatus(uint64_t serverId) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.status.find(serverId);
  return it == t.status.end() ? SERVER_STATUS_OFFLINE : it->second;
}

void removeServerStatus(uint64_t serverId) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Wakes the waiters only when an entry was really removed; an unknown id changes nothing.
  if (t.status.erase(serverId) != 0) t.changed.notify_all();
}

std::string getServerStatusText(uint64_t serverId) {
  switch (getServerStatus(serverId)) {
    case SERVER_STATUS_OFFLINE: return "offline";
    case SERVER_STATUS_SHUTTING_DOWN: return "shutting down";
    case SERVER_STATUS_ONLINE: return "online";
    case SERVER_STATUS_ONLINE_VIRTUAL: return "online virtual";
    case SERVER_STATUS_BOOTING_UP: return "booting up";
    case SERVER_STATUS_DEPLOY_RUNNING: return "deploy running";
    default: return "invalid";
  }
}
