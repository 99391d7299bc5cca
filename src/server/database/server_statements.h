#pragma once
// Statements on the table of virtual servers. Each returns an error code (0
// on success) and hands values back through out-parameters, which keep what
// they held on entry when the call fails unless said otherwise.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/ids/result_code.h"

// New server row; serverId is the generated id, or 0 when the insert fails.
ResultCode dbInsertServer(bool autostart, uint32_t port, const std::string& machineId, uint64_t& serverId);
ResultCode dbDeleteServer(uint64_t serverId);
// Addresses to bind for a type (0 voice, 1 ServerQuery, 2 file transfer);
// empty ones are skipped, and a failed query gives an empty list.
std::vector<std::string> dbListBindings(int32_t type);
ResultCode dbUpdateServerTrafficStats(uint64_t serverId, uint64_t upload, uint64_t download);
ResultCode dbUpdateServerPort(uint64_t serverId, int32_t port);
ResultCode dbUpdateServerAutostart(uint64_t serverId, int32_t autostart);
ResultCode dbUpdateServerMachineId(uint64_t serverId, const std::string& machineId);
bool dbGetServerById(uint64_t serverId);
// The server of this machine that uses the voice port; serverId is 0 unless
// one is found (ERROR_database_empty_result_set when none is).
ResultCode dbGetServerByPort(int32_t port, uint64_t& serverId);
// This machine's servers: ids, and voice ports from 1 to 65534.
ResultCode dbListServerIds(std::set<uint64_t>& serverIds);
ResultCode dbListServerPorts(std::set<uint16_t>& ports);
