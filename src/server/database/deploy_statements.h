#pragma once
// Bulk statements of a snapshot deploy: rows keep their snapshot ids in an
// extra column, the mapping queries read back (snapshot id, new id) pairs,
// and the property inserts translate snapshot ids through those maps. A
// failure leaves rows of earlier calls in place; the deploy cleans up.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ids/result_code.h"
#include "server/records/deploy_rows.h"

// Snapshot id to new id; a new id of 0 counts as absent.
using DeployIdMap = std::unordered_map<uint64_t, uint64_t>;

// Rows made while an insert runs: each call fills the next row and returns
// true, or returns false at the end. The inserts that take a source hold one
// batch of rows at a time; a row that fails a translation ends the insert
// with the rows before it stored (the caller checked the rows and cleans up
// after a failure). The list forms check every row first and store nothing
// when one fails.
template <typename Row>
using DeployRowSource = std::function<bool(Row&)>;

// Inserts the channels, then always runs the parent fix-up (also for none).
ResultCode dbInsertChannelsBulk(uint64_t serverId, const std::vector<DeployChannelRow>& channels);
ResultCode dbInsertChannelsBulk(uint64_t serverId, const DeployRowSource<DeployChannelRow>& channels);
ResultCode dbInsertChannelsBulkMapping(uint64_t serverId, DeployIdMap& channelIds);
// channel_order is translated through the map (ERROR_invalid_channelid when its target is not
// mapped, ERROR_invalid_channel_flags when it is not a number); channel_filepath becomes the prefix
// (the new server's channel directory path up to and including "channel_",
// built with "/") followed by the new channel id. Nothing is stored when a
// row fails.
ResultCode dbInsertChannelPropertiesBulk(uint64_t serverId, const DeployIdMap& channelIds,
                                         const std::string& filePathPrefix,
                                         const std::vector<DeployPropertyRow>& properties);
ResultCode dbInsertChannelPropertiesBulk(uint64_t serverId, const DeployIdMap& channelIds,
                                         const std::string& filePathPrefix,
                                         const DeployRowSource<DeployPropertyRow>& properties);
ResultCode dbInsertClientsBulk(uint64_t serverId, const std::vector<DeployClientRow>& clients);
ResultCode dbInsertClientsBulk(uint64_t serverId, const DeployRowSource<DeployClientRow>& clients);
ResultCode dbInsertClientsBulkMapping(uint64_t serverId, DeployIdMap& clientIds);
// ERROR_invalid_clientid (nothing stored) when a row's client was not mapped.
ResultCode dbInsertClientPropertiesBulk(uint64_t serverId, const DeployIdMap& clientIds,
                                        const std::vector<DeployPropertyRow>& properties);
ResultCode dbInsertClientPropertiesBulk(uint64_t serverId, const DeployIdMap& clientIds,
                                        const DeployRowSource<DeployPropertyRow>& properties);
