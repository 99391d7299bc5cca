#pragma once
// Statements of the ServerQuery session and server-list commands: the login
// lookup, the detailed server lists and the query accounts of a server.
// Error codes as for every wrapper: 0 success or the database's code.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ids/result_code.h"

struct StoredQueryLogin {
  uint64_t clientDatabaseId = 0;
  std::string uniqueId;
  std::string nickname;
  uint64_t serverId = 0;  // 0 for an instance login
};

// The account whose login name and stored password both match, bound as
// quoted text; ERROR_invalid_loginname_or_password unless exactly one row matches.
ResultCode dbGetClientByLogin(const std::string& loginName, const std::string& storedPassword, StoredQueryLogin& login);

struct ServerListRow {
  uint64_t serverId = 0;
  uint32_t port = 0;
  uint32_t autostart = 0;
  std::string machineId;
  std::string name;
  std::string uniqueId;
};

// Every server of the database (allMachines) or this machine's, by id.
ResultCode dbListServersDetailed(bool allMachines, std::vector<ServerListRow>& rows);

// Database ids of the clients of a server that hold a ServerQuery login.
ResultCode dbListQueryAccountsOfServer(uint64_t serverId, std::vector<uint64_t>& clientIds);
