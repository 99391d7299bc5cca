/*
 * Runs the statements for channel rows, stored API keys, temporary passwords and the stored
 * revocation lists. Writes bind their values to a named script and go through
 * dbwrap::runStatement, or through dbwrap::BulkRows for a revocation list; reads run the query and
 * walk its rows. Keys and hashes read back pass through decodeKey, which drops damaged rows one by
 * one instead of failing the whole list. API key times are converted between 100 ns ticks and
 * whole seconds on the way in and out.
 */
#include "server/database/channel_statements.h"

#include <limits>
#include <stdexcept>

#include "common/ids/error_codes.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // record times are in 100 ns units

// Exactly 32 bytes decoded from base64, or false.
bool decodeKey(std::string_view text, std::array<uint8_t, 32>& out) {
  // Empty text is refused before the decoder sees it.
  if (text.empty()) return false;
  try {
    // One spare byte shows a text that holds more than 32.
    uint8_t buffer[33];
    // Decoding into a local buffer keeps the caller's array untouched on failure: 31 or 33 decoded
    // bytes are refused before the copy.
    if (nativeBase64DecodeRaw(text.data(), text.size(), buffer, sizeof buffer) != 32) return false;
    std::copy(buffer, buffer + 32, out.begin());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The channel id is both guard and result: it must be 0 on entry and stays 0 when the insert
// fails, so the same variable can be used for another try.
ResultCode dbInsertChannel(uint64_t serverId, uint64_t& channelId, uint64_t parentId) {
  if (channelId != 0) return ERROR_invalid_channelid;
  DatabaseQuery query;
  query.setSQL("channel_insert.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("parent_id", parentId);
  const ResultCode code = dbwrap::runStatement(query);
  if (code == ERROR_ok) channelId = query.insertId();
  return code;
}

ResultCode dbDeleteChannel(uint64_t serverId, uint64_t channelId) {
  if (channelId == 0) return ERROR_invalid_channelid;
  DatabaseQuery query;
  query.setSQL("channel_delete.sql");
  query.setUInt64("channel_id", channelId);
  query.setUInt64("server_id", serverId);
  return dbwrap::runStatement(query);
}

// Only the channel id is guarded; a parent id of 0 is passed on to the statement.
ResultCode dbUpdateChannelParent(uint64_t serverId, uint64_t channelId, uint64_t parentId) {
  if (channelId == 0) return ERROR_invalid_channelid;
  DatabaseQuery query;
  query.setSQL("channel_update_parentid.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("parent_id", parentId);
  query.setUInt64("channel_id", channelId);
  return dbwrap::runStatement(query);
}

ResultCode dbInsertApiKey(Query_Api_Key& key) {
  DatabaseQuery query;
  query.setSQL("api_key_insert.sql");
  query.setUInt64("server_id", key.serverId);
  query.setString("api_key_hash", nativeBase64Encode(key.hash.data(), key.hash.size()));
  query.setUInt64("api_key_owner_dbid", key.ownerClientDbId);
  query.setUInt("api_key_scope", key.scope);
  // The division cuts off part seconds: 25'000'000 ticks are stored as 2, which dbListApiKeys
  // turns back into 20'000'000.
  query.setUInt64("api_key_created_at", static_cast<uint64_t>(key.created / kTicksPerSecond));
  query.setUInt64("api_key_expires_at", static_cast<uint64_t>(key.expires / kTicksPerSecond));
  const ResultCode code = dbwrap::runStatement(query);
  if (code == ERROR_ok) key.id = query.insertId();
  return code;
}

ResultCode dbDeleteApiKey(uint64_t keyId) {
  DatabaseQuery query;
  query.setSQL("api_key_delete.sql");
  query.setUInt64("api_key_id", keyId);
  return dbwrap::runStatement(query);
}

// Records are appended to what the vector already holds. ERROR_database_empty_result_set means the
// query gave no row at all; if rows exist but all are skipped, the result is ERROR_ok with nothing
// added.
ResultCode dbListApiKeys(std::vector<Query_Api_Key>& keys) {
  DatabaseQuery query;
  query.setSQL("api_key_list.sql");
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_database_empty_result_set;
  const int32_t hash = row.columnIndex("api_key_hash");
  for (; !row.eof(); row.next()) {
    Query_Api_Key key;
    // The id is read before the hash is checked because the warning for a damaged row names it.
    key.id = row.getUInt64("api_key_id");
    if (!decodeKey(row.getString(hash), key.hash)) {
      logMessage("skipping stored API key " + std::to_string(key.id) + ": invalid hash", LOG_WARNING, "", 0);
      continue;
    }
    key.serverId = row.getUInt64("server_id");
    key.ownerClientDbId = row.getUInt64("api_key_owner_dbid");
    key.scope = static_cast<uint32_t>(row.getInt("api_key_scope"));
    key.created = static_cast<int64_t>(row.getUInt64("api_key_created_at")) * kTicksPerSecond;
    key.expires = static_cast<int64_t>(row.getUInt64("api_key_expires_at")) * kTicksPerSecond;
    keys.push_back(key);
  }
  return ERROR_ok;
}

// Stores the record's fields as they are: the hash and the two timestamps must be filled in by the
// caller, as nothing is hashed and no clock is read here.
ResultCode dbInsertTemporaryPassword(uint64_t serverId, const TemporaryPassword& password) {
  DatabaseQuery query;
  query.setSQL("temporary_password_insert.sql");
  query.setUInt64("server_id", serverId);
  query.setString("temporary_password_hash", password.hash);
  query.setString("temporary_password_plaintext", password.plaintext);
  query.setUInt64("temporary_password_creator_id", password.creatorId);
  query.setUInt64("temporary_password_start_timestamp", password.startTime);
  query.setUInt64("temporary_password_end_timestamp", password.endTime);
  query.setUInt64("temporary_password_channel_id", password.channelId);
  query.setString("temporary_password_channel_password", password.channelPassword);
  query.setString("temporary_password_description", password.description);
  return dbwrap::runStatement(query);
}

ResultCode dbDeleteRevocations(int32_t type) {
  DatabaseQuery query;
  query.setSQL("revocations_delete.sql");
  query.setInt("revocation_type", type);
  return dbwrap::runStatement(query);
}

ResultCode dbInsertRevocationsBulk(int32_t type, const RevokeListCachedData& list) {
  // A failed delete does not stop the insert: the fresh list is worth more
  // (the failure is logged by the statement).
  static_cast<void>(dbDeleteRevocations(type));
  DatabaseQuery query;
  query.setSQL("revocations_insert_bulk.sql");
  // Type and expiration are bound once for the whole list; revocation_key is the one column that
  // changes from row to row.
  query.setInt("revocation_type", type);
  query.setUInt64("revocation_expiration", list.expiration_timestamp());
  const ResultCode code = query.prepareBulkInsert({"revocation_key"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const std::string& entry : list.cache_entry()) {
    rows.set("revocation_key", nativeBase64Encode(entry.data(), entry.size()));
    rows.append();
  }
  return rows.run();
}

// An error returns an empty list beside the code. A stored copy without rows is not an error here:
// it gives ERROR_ok and an empty list, so callers must look at the entries too.
std::pair<ResultCode, RevokeListCachedData> dbListRevocations(int32_t type) {
  RevokeListCachedData list;
  DatabaseQuery query;
  query.setSQL("revocations_getlist.sql");
  query.setInt("revocation_type", type);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return {code, std::move(list)};
  DatabaseQueryResult& row = query.result();
  const int32_t keyColumn = row.columnIndex("revocation_key");
  const int32_t expirationColumn = row.columnIndex("revocation_expiration");
  // Starting at the maximum lets the first kept row set the value: expirations of 500, 300 and 400
  // end as 300.
  uint64_t earliest = std::numeric_limits<uint64_t>::max();
  for (; !row.eof(); row.next()) {
    std::array<uint8_t, 32> key;
    const std::string_view text = row.getString(keyColumn);
    // A damaged row is left out before its expiration is compared, so it cannot shorten the life
    // of the kept keys.
    if (!decodeKey(text, key)) {
      logMessage("Invalid revocation key " + std::string(text), LOG_WARNING, "", 0);
      continue;
    }
    list.add_cache_entry(key.data(), key.size());
    earliest = std::min(earliest, row.getUInt64At(expirationColumn));
  }
  // With no key kept, earliest still holds the maximum, and storing it would make an empty list
  // look valid almost forever; both fields stay unset instead.
  if (list.cache_entry_size() > 0) {
    list.set_expiration_timestamp(earliest);
    list.set_last_download_success(dbwrap::unixNow());
  }
  return {ERROR_ok, std::move(list)};
}
