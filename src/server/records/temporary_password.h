#pragma once
// A temporary server password as the virtual server hands it to the
// database. The plaintext is kept because the owner may list it again.

#include <cstdint>
#include <string>

struct TemporaryPassword {
  std::string hash;
  std::string plaintext;
  uint64_t creatorId = 0;  // client database id of the creator
  uint64_t startTime = 0;  // seconds since 1970-01-01 UTC
  uint64_t endTime = 0;
  uint64_t channelId = 0;
  std::string channelPassword;
  std::string description;
};
