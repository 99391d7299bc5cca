#pragma once
// The process-wide table of virtual servers that are not simply offline.
// Any thread may call these; the table has its own mutex, and every change
// is broadcast on its condition variable so the stop paths can wait on it.
// Lock order: callers may hold a server's lock or the manager's registry lock
// while calling; the table's mutex is never held while another lock is taken.

#include <cstdint>
#include <string>

enum ServerStatus : int32_t {
  SERVER_STATUS_OFFLINE = 0,  // never stored: an absent entry
  SERVER_STATUS_SHUTTING_DOWN = 1,
  SERVER_STATUS_ONLINE = 2,
  SERVER_STATUS_ONLINE_VIRTUAL = 3,
  SERVER_STATUS_BOOTING_UP = 4,
  SERVER_STATUS_DEPLOY_RUNNING = 5,
};

void setServerStatus(uint64_t serverId, int32_t status);
int32_t getServerStatus(uint64_t serverId);
void removeServerStatus(uint64_t serverId);
std::string getServerStatusText(uint64_t serverId);

// True when the entry is absent now or goes before the time-out (0 or less:
// only looks once).
bool waitServerStatusRemoved(uint64_t serverId, int64_t timeoutMs);
// As above, but status 5 (deploy running) ends the wait too.
bool waitServerStatusRemovedOrDeploy(uint64_t serverId, int64_t timeoutMs);
// Waits without a time-out until no server has an entry (the manager's stop).
void waitServerStatusTableEmpty();
