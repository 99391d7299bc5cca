#pragma once
// Statements on the table of virtual servers. Each returns an error code (0
// on success) and hands values back through out-parameters, which keep what
// they held on entry when the call fails unless said otherwise.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// New server row; serverId is the generated id, or 0 when the insert fails.
uint32_t dbInsertServer(bool autostart, uint32_t port, const std::string& machineId,
                        uint64_t& serverId);
uint32_t dbDeleteServer(uint64_t serverId);
// Addresses to bind for a type (0 voice, 1 ServerQuery, 2 file transfer);
// empty ones are skipped, and a failed query gives an empty list.
std::vector<std::string> dbListBindings(int32_t type);
uint32_t dbUpdateServerTrafficStats(uint64_t serverId, uint64_t upload, uint64_t download);
uint32_t dbUpdateServerPort(uint64_t serverId, int32_t port);
uint32_t dbUpdateServerAutostart(uint64_t serverId, int32_t autostart);
uint32_t dbUpdateServerMachineId(uint64_t serverId, const std::string& machineId);
bool dbGetServerById(uint64_t serverId);
// The server of this machine that uses the voice port; serverId is 0 unless
// one is found (1281 when none is).
uint32_t dbGetServerByPort(int32_t port, uint64_t& serverId);
// This machine's servers: ids, and voice ports from 1 to 65534.
uint32_t dbListServerIds(std::set<uint64_t>& serverIds);
uint32_t dbListServerPorts(std::set<uint16_t>& ports);
