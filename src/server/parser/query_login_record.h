#pragma once
// A successful ServerQuery login, kept by the parser per (receive side,
// connection id) while the session is logged in.

#include <cstdint>
#include <string>

struct QueryLoginRecord {
  uint64_t clientDatabaseId = 0;
  std::string uniqueId;
  std::string loginName;
  std::string nickname;
  uint64_t originServerId = 0;
};
