#pragma once
// Statements on the channel rows, the stored API keys, the temporary server
// passwords and the stored copies of the two revocation lists. Error codes
// as for every wrapper; 768 when a channel id that must be set is 0 (or, for
// an insert, is already set), checked before the database is touched.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "identity/revoke_cache.pb.h"
#include "server/records/query_api_key.h"
#include "server/records/temporary_password.h"

using RevokeListCachedData = com::korvalink::proto::revocation::RevokeListCachedData;

uint32_t dbInsertChannel(uint64_t serverId, uint64_t& channelId, uint64_t parentId);
uint32_t dbDeleteChannel(uint64_t serverId, uint64_t channelId);
uint32_t dbUpdateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId);

// Stores the key (times kept in whole seconds); key.id becomes the new id.
uint32_t dbInsertApiKey(Query_Api_Key& key);
uint32_t dbDeleteApiKey(uint64_t keyId);
// Appends every stored key; 1281 when there is none. A stored hash that is
// not base64 of 32 bytes is skipped with a WARNING naming the key id.
uint32_t dbListApiKeys(std::vector<Query_Api_Key>& keys);

uint32_t dbInsertTemporaryPassword(uint64_t serverId, const TemporaryPassword& password);

// Revocation list types.
inline constexpr int32_t kRevocationCertificates = 0;
inline constexpr int32_t kRevocationAccounts = 1;

uint32_t dbDeleteRevocations(int32_t type);
// Replaces the stored copy of a list by the message's keys. The delete and
// the insert are separate statements: a failed insert leaves the copy empty.
uint32_t dbInsertRevocationsBulk(int32_t type, const RevokeListCachedData& list);
// The stored copy; keys that are not base64 of 32 bytes are skipped with a
// WARNING. expiration_timestamp is the smallest expiration of the kept keys
// (0 with none kept), last_download_success the current time when a key was
// kept.
std::pair<uint32_t, RevokeListCachedData> dbListRevocations(int32_t type);
