#pragma once
// The statements of the API-key table (scripts api_key_*.sql). Times are
// stored as whole seconds, hashes as standard base64 of the 32 bytes.
//
// Threads: any; each call takes its own pooled connection.

#include <cstdint>
#include <vector>

#include "server/query_api_key.h"

// Inserts the record and, on success, sets its id to the new row's id.
uint32_t dbInsertApiKey(Query_Api_Key& record);
uint32_t dbDeleteApiKey(uint64_t keyId);
// Appends one record per row; ERROR_database_empty_result_set when there is none.
// A row whose hash does not decode to 32 bytes is skipped with a WARNING.
uint32_t dbListApiKeys(std::vector<Query_Api_Key>& keys);
