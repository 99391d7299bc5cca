#pragma once
// Rows a snapshot deploy builds from the snapshot text before it stores them
// in bulk. Ids are the ones the rows had on the server the snapshot was taken
// from; the database hands out new ones.

#include <cstdint>
#include <string>

struct DeployChannelRow {
  uint64_t channelId = 0;
  uint64_t parentId = 0;
};

struct DeployClientRow {
  uint64_t clientDbId = 0;
  std::string uniqueId;
  std::string nickname;
  int64_t lastConnected = 0;  // seconds since 1970-01-01 UTC
  int64_t totalConnections = 0;
};

struct DeployPropertyRow {
  uint64_t ownerId = 0;  // channel id or client database id
  std::string ident;
  std::string value;
};
