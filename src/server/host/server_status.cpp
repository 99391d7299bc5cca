/*
 * Keeps one status per server id in a map shared by the whole process, guarded by a single mutex.
 * Setting or removing an entry wakes the threads that wait on the table, and each of them then
 * tests its own condition again. The timed waits share one helper, while the wait for an empty
 * table has no deadline.
 */
#include "server/host/server_status.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace {

struct StatusTable {
  std::mutex mutex;
  std::condition_variable changed;  // woken on every change, for the stop paths
  std::map<uint64_t, int32_t> status;
};

// Built on the first call; the language makes that first construction happen once even when
// several threads arrive together.
StatusTable& table() {
  static StatusTable instance;
  return instance;
}

// Waits until `done` holds for the table or the deadline passes; the last
// look after a time-out decides.
bool waitUntil(int64_t timeoutMs, const std::function<bool(const std::map<uint64_t, int32_t>&)>& done) {
  StatusTable& t = table();
  // The deadline is fixed once, before the loop. Changes to other servers wake this wait too, and
  // a time-out counted anew after each wake could go on without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  std::unique_lock<std::mutex> lock(t.mutex);
  // `done` runs with the table's mutex held, so it must look only at the map it is given; calling
  // getServerStatus from it would lock the same mutex twice.
  while (!done(t.status)) {
    if (t.changed.wait_until(lock, deadline) == std::cv_status::timeout) return done(t.status);
  }
  return true;
}

}  // namespace

void setServerStatus(uint64_t serverId, int32_t status) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.status[serverId] = status;
  // Wakes all waiters, not one, because they wait for different servers and conditions.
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
  // Removing an id that has no entry changes nothing, so nobody is woken.
  if (t.status.erase(serverId) != 0) t.changed.notify_all();
}

std::string getServerStatusText(uint64_t serverId) {
  switch (getServerStatus(serverId)) {
    case SERVER_STATUS_OFFLINE:
      return "offline";
    case SERVER_STATUS_SHUTTING_DOWN:
      return "shutting down";
    case SERVER_STATUS_ONLINE:
      return "online";
    case SERVER_STATUS_ONLINE_VIRTUAL:
      return "online virtual";
    case SERVER_STATUS_BOOTING_UP:
      return "booting up";
    case SERVER_STATUS_DEPLOY_RUNNING:
      return "deploy running";
    default:
      return "invalid";
  }
}

bool waitServerStatusRemoved(uint64_t serverId, int64_t timeoutMs) {
  return waitUntil(timeoutMs, [serverId](const auto& status) { return status.count(serverId) == 0; });
}

bool waitServerStatusRemovedOrDeploy(uint64_t serverId, int64_t timeoutMs) {
  return waitUntil(timeoutMs, [serverId](const auto& status) {
    auto it = status.find(serverId);
    // An absent entry has to be tested first, since end() must not be dereferenced.
    return it == status.end() || it->second == SERVER_STATUS_DEPLOY_RUNNING;
  });
}

void waitServerStatusTableEmpty() {
  StatusTable& t = table();
  std::unique_lock<std::mutex> lock(t.mutex);
  // The condition is tested before sleeping, so an already empty table returns at once.
  t.changed.wait(lock, [&t] { return t.status.empty(); });
}
