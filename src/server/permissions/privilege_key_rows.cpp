// The stored rows of privilege keys, always bound to the manager's server so
// a key is found only on the server that made it.

#include <algorithm>
#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_manager.h"

namespace {

// Length of the text requested for a new key; the character replacement in addToken swaps one for
// one and keeps it.
constexpr size_t kKeyLength = 40;

// One slot shared by all managers that were given no random source of their own, created on first
// use.
RandomNumberSlot& fallbackRandomSource() {
  static RandomNumberSlot slot;
  return slot;
}

}  // namespace

// The key parameter is output only: whatever it held is overwritten, and it is filled even when
// the insert fails. Hand it out only on success.
ResultCode PermissionManager::addToken(uint64_t creatorCldbid, int32_t type, std::string& key, uint64_t id1,
                                       uint64_t id2, const std::string& description, const std::string& customSet) {
  RandomNumberSlot& source = m_randomSource != nullptr ? *m_randomSource : fallbackRandomSource();
  key = randomText(&getThreadRandomNumber(source), kKeyLength);
  std::replace(key.begin(), key.end(), '=', 'q');

  DatabaseQuery query;
  query.setSQL("token_insert.sql");
  query.setUInt64("server_id", m_serverId);
  query.setUInt64("token_id1", id1);
  query.setUInt64("token_id2", id2);
  query.setInt("token_type", type);
  query.setString("token_key", key);
  query.setUInt64("token_created", dbwrap::unixNow());
  query.setString("token_description", description);
  query.setString("token_customset", customSet);
  // Raw text, because the SQL keyword NULL has to appear unquoted. Creator 0 is stored as NULL,
  // creator 7 as 7.
  query.setRawString("token_from_client_id", creatorCldbid == 0 ? "NULL" : std::to_string(creatorCldbid));
  return dbwrap::runStatement(query);
}

// Only looks the key up; using it up takes a separate deleteToken call. The output parameters are
// written before the type is checked, so they mean something only when ERROR_ok comes back.
ResultCode PermissionManager::useToken(const std::string& key, int32_t& type, uint64_t& id1, uint64_t& id2,
                                       std::string& customSet) {
  DatabaseQuery query;
  query.setSQL("token_get_by_key.sql");
  query.setUInt64("server_id", m_serverId);
  query.setString("token_key", key);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  for (DatabaseQueryResult& row = query.result(); !row.eof(); row.next()) {
    // Read signed: an unsigned reading turns a stored -1 into 0, a valid type.
    type = row.getInt("token_type");
    id1 = row.getUInt64("token_id1");
    id2 = row.getUInt64("token_id2");
    customSet = std::string(row.getString(row.columnIndex("token_customset")));
    if (type == 0 || type == 1) return ERROR_ok;
  }
  return ERROR_invalid_privilege_key;
}

// A key that was not there gives ERROR_ok_3 instead of ERROR_ok, so a caller can tell whether this
// call removed it. That case can show up as an error code or as zero affected rows, and both are
// mapped alike.
ResultCode PermissionManager::deleteToken(const std::string& key) {
  DatabaseQuery query;
  query.setSQL("token_delete_by_key.sql");
  query.setUInt64("server_id", m_serverId);
  query.setString("token_key", key);
  const ResultCode code = dbwrap::runStatement(query);
  if (code == ERROR_database_no_modifications) return ERROR_ok_3;
  if (code != ERROR_ok) return code;
  return query.affectedRows() == 0 ? ERROR_ok_3 : ERROR_ok;
}
