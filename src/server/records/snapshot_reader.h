#pragma once
// Reads a server snapshot before anything is changed: the command's payload
// (versions 1 to 3) into the snapshot text, and the text into the rows a
// deploy stores. Every rule the deploy's readers apply is checked here, so a
// snapshot that passes can only fail on database, file or start errors.
//
// Outside input: sizes are bounded by the caller's content limit, ids are
// checked before use, nothing is trusted to be in order. No state; any
// thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/records/deploy_rows.h"

class ParameterParser;
class Variables;

struct SnapshotApiKey {
  std::array<uint8_t, 32> hash{};
  std::string ownerUniqueId;
  uint32_t scope = 0;
  int64_t createdAt = 0;  // seconds since 1970-01-01 UTC
  int64_t expiresAt = 0;
};

struct SnapshotContent {
  SnapshotContent();
  ~SnapshotContent();

  std::unique_ptr<Variables> server;  // the server record's properties
  std::vector<DeployChannelRow> channels;  // parents before children
  std::vector<DeployPropertyRow> channelProperties;
  // channel_unique_identifier -> snapshot channel id
  std::map<std::string, uint64_t> channelsByUniqueId;
  std::vector<DeployClientRow> clients;
  std::vector<DeployPropertyRow> clientProperties;
  std::set<uint64_t> serverGroups;
  std::set<uint64_t> channelGroups;
  // Records before "begin_permissions": where the permission sections start.
  size_t permissionRecord = 0;
  std::vector<SnapshotApiKey> apiKeys;
};

// The snapshot text of a serversnapshotdeploy command (its whole line as
// sent, parsed into `command`): 1537 without the parts a version needs, 1538
// for a bad version, payload or password, 1542 for a salt without password,
// 1543 for a wrong version-1 hash, 1541 for content above `maxContent`.
uint32_t decodeSnapshotCommand(ParameterParser& command, std::string_view commandText, size_t maxContent,
                               std::string& text);

// The rows of the snapshot text, every record checked: 1537 when the text
// ends early, 768 for a repeated channel id or a parent given after its
// child, 2560 for a bad group id or a default group the snapshot lacks, 512
// for a membership of an unknown client or channel, a property's load error.
// Skipped records (a repeated client id, an API key of a bad hash) are
// logged as warnings.
uint32_t readSnapshotText(std::string_view text, SnapshotContent& content);
