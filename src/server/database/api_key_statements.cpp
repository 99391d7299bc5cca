/*
 * Inserts, deletes and lists the rows of the API-key table, translating between the record's form
 * (tick times, raw hash bytes) and the stored form (whole seconds, base64 text). Each function
 * loads its script first and gives ERROR_database_error when that fails, before a value is bound.
 * Listing reverses the conversions made by the insert, so a change to one side must be matched on
 * the other.
 */
#include "server/database/api_key_statements.h"

#include <exception>

#include "common/error_codes.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace {
constexpr const char* kChannel = "SQL";

// Integer division drops the fraction: a time one tick short of 5 seconds is stored as 4, and
// toTicks then gives exactly 4 seconds.
uint64_t toSeconds(int64_t ticks) { return static_cast<uint64_t>(ticks / kApiKeyTicksPerSecond); }
int64_t toTicks(uint64_t seconds) { return static_cast<int64_t>(seconds) * kApiKeyTicksPerSecond; }
}  // namespace

// Only the id is written back, and only on success; the caller's record keeps its unrounded times.
uint32_t dbInsertApiKey(Query_Api_Key& record) {
  DatabaseQuery query;
  if (!query.setSQL("api_key_insert.sql")) return ERROR_database_error;
  query.setUInt64("server_id", record.server_id);
  query.setString("api_key_hash", nativeBase64Encode(record.hash.data(), record.hash.size()));
  query.setUInt64("api_key_owner_dbid", record.owner_dbid);
  query.setUInt("api_key_scope", static_cast<uint32_t>(record.scope));
  query.setUInt64("api_key_created_at", toSeconds(record.created_at));
  query.setUInt64("api_key_expires_at", toSeconds(record.expires_at));
  uint32_t result = query.execute();
  if (result == ERROR_ok) record.id = query.insertId();
  return result;
}

uint32_t dbDeleteApiKey(uint64_t keyId) {
  DatabaseQuery query;
  if (!query.setSQL("api_key_delete.sql")) return ERROR_database_error;
  query.setUInt64("api_key_id", keyId);
  return query.execute();
}

// ERROR_ok can come with nothing appended, when rows exist but each one is skipped.
uint32_t dbListApiKeys(std::vector<Query_Api_Key>& keys) {
  DatabaseQuery query;
  if (!query.setSQL("api_key_list.sql")) return ERROR_database_error;
  uint32_t result = query.executeQuery();
  if (result != ERROR_ok) return result;
  DatabaseQueryResult& rows = query.result();
  if (rows.eof()) return ERROR_database_empty_result_set;
  for (; !rows.eof(); rows.next()) {
    Query_Api_Key key;
    key.id = rows.getUInt64("api_key_id");
    key.server_id = rows.getUInt64("server_id");
    key.owner_dbid = rows.getUInt64("api_key_owner_dbid");
    key.scope = rows.getInt("api_key_scope");
    key.created_at = toTicks(rows.getUInt64("api_key_created_at"));
    key.expires_at = toTicks(rows.getUInt64("api_key_expires_at"));
    std::string_view hash = rows.getString(rows.columnIndex("api_key_hash"));
    // Zero stands for a failed decode, so a decoder exception and a wrong length end in the same
    // skip below.
    size_t length = 0;
    try {
      length = nativeBase64DecodeRaw(hash.data(), hash.size(), key.hash.data(), key.hash.size());
    } catch (const std::exception&) {
      length = 0;
    }
    if (length != key.hash.size()) {
      // A damaged row must not turn into a key that some text could match.
      logMessage("api key " + std::to_string(key.id) + " has an unreadable hash, skipped",
                 LOG_WARNING, kChannel, 0);
      continue;
    }
    keys.push_back(key);
  }
  return ERROR_ok;
}
