#pragma once
// The process-wide table of virtual servers that are not simply offline.
// Any thread may call these; the table has its own mutex.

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
