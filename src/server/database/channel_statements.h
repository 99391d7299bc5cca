#pragma once
// Statements on the channel rows, the stored API keys, the temporary server
// passwords and the stored copies of the two revocation lists. Error codes
// as for every wrapper; ERROR_invalid_channelid when a channel id that must be set is 0 (or, for
// an insert, is already set), checked before the database is touched.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"
#include "identity/revoke_cache.pb.h"
#include "server/records/query_api_key.h"
#include "server/records/temporary_password.h"

using RevokeListCachedData = com::korvalink::proto::revocation::RevokeListCachedData;

ResultCode dbInsertChannel(uint64_t serverId, uint64_t& channelId, uint64_t parentId);
ResultCode dbDeleteChannel(uint64_t serverId, uint64_t channelId);
ResultCode dbUpdateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId);

// Stores the key (times kept in whole seconds); key.id becomes the new id.
ResultCode dbInsertApiKey(Query_Api_Key& key);
ResultCode dbDeleteApiKey(uint64_t keyId);
// Appends every stored key; ERROR_database_empty_result_set when there is none. A stored hash that is
// not base64 of 32 bytes is skipped with a WARNING naming the key id.
ResultCode dbListApiKeys(std::vector<Query_Api_Key>& keys);

ResultCode dbInsertTemporaryPassword(uint64_t serverId, const TemporaryPassword& password);

// Revocation list types.
inline constexpr int32_t kRevocationCertificates = 0;
inline constexpr int32_t kRevocationAccounts = 1;

ResultCode dbDeleteRevocations(int32_t type);
// Replaces the stored copy of a list by the message's keys. The delete and
// the insert are separate statements: a failed insert leaves the copy empty.
ResultCode dbInsertRevocationsBulk(int32_t type, const RevokeListCachedData& list);
// The stored copy; keys that are not base64 of 32 bytes are skipped with a
// WARNING. expiration_timestamp is the smallest expiration of the kept keys
// (0 with none kept), last_download_success the current time when a key was
// kept.
std::pair<ResultCode, RevokeListCachedData> dbListRevocations(int32_t type);
