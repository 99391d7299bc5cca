#pragma once
// Stores a checked snapshot text (checkSnapshotText) onto a virtual server id
// whose stored contents are empty (the deploy's transaction has deleted them,
// or the server is new). Channel and client records are
// read from the text while the bulk inserts run, a batch at a time, so a
// large snapshot is never held as rows; each mapping read back must cover
// every record, or the step fails.
//
// Threads: the calling thread, with no server lock held; the target is not
// running (nothing else writes its rows).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"
#include "server/database/deploy_statements.h"

class Variables;
class VirtualServerManager;
struct SnapshotSummary;

// The new ids of what a snapshot stored, by snapshot id.
struct StoredSnapshotIds {
  DeployIdMap channels;
  DeployIdMap clients;
  std::map<uint64_t, uint64_t> serverGroups;
  std::map<uint64_t, uint64_t> channelGroups;
  uint64_t apiKeysWithoutOwner = 0;  // left out: no client or login of that identity
};

// The channels with their properties (channel_filepath becomes
// `channelPrefix` followed by the new id). A database error, or ERROR_database_error when
// the mapping read back does not hold every channel.
ResultCode storeSnapshotChannels(uint64_t targetId, std::string_view text, const SnapshotSummary& summary,
                                 const std::string& channelPrefix, StoredSnapshotIds& ids);

// The clients with their properties, the groups and permissions, the API
// keys, and last the server's properties (`server`, default groups mapped,
// virtualserver_filebase set to `serverDirectory`). The first error: a
// database error, ERROR_database_error for a mapping that misses a client, ERROR_invalid_group_id for a
// default group without its new id, a permission section's error.
ResultCode storeSnapshotRest(VirtualServerManager& manager, uint64_t targetId, std::string_view text,
                             const SnapshotSummary& summary, const Variables& server,
                             const std::string& serverDirectory, StoredSnapshotIds& ids);
