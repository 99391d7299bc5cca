/*
 * Stores, looks up, changes and prunes client records, and keeps their custom properties.
 * Statements run in one of two ways: directly, where the caller gets the database's result, or
 * through dbwrap::queueStatement, where ERROR_ok says only that the statement was handed over. The
 * nickname, connection and traffic updates use the queue, while dbStoreClientName runs the
 * nickname script directly. Lookups fill their outputs only after a row has been found, apart from
 * the client id that dbGetClientByUid clears first.
 */
#include "server/database/client_statements.h"

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

constexpr std::string_view kServerQueryUid = "ServerQuery";
constexpr std::string_view kServerQueryNickname = "ServerQuery Guest";

// Binds the id pair under the names the client scripts share. Both parameters are uint64_t, so
// swapped arguments would compile unnoticed; the server id comes first.
void bindOwner(DatabaseQuery& query, uint64_t serverId, uint64_t clientId) {
  query.setUInt64("server_id", serverId);
  query.setUInt64("client_id", clientId);
}

// Turns an update that ran but affected no row into ERROR_database_no_modifications. This needs
// the affected row count, so it works only for statements run directly, not for queued ones.
ResultCode runUpdate(DatabaseQuery& query) {
  const ResultCode code = dbwrap::runStatement(query);
  if (code != ERROR_ok) return code;
  return query.affectedRows() == 0 ? ERROR_database_no_modifications : ERROR_ok;
}

}  // namespace

// The client id must be 0 on entry and receives the new row's id only on success.
ResultCode dbInsertClient(uint64_t serverId, uint64_t& clientId, const std::string& uniqueId,
                          const std::string& nickname) {
  if (clientId != 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_insert.sql");
  query.setUInt64("server_id", serverId);
  query.setString("client_unique_id", uniqueId);
  // The comparison is exact and case-sensitive; on a match the nickname passed in is ignored.
  query.setString("client_nickname", uniqueId == kServerQueryUid ? std::string(kServerQueryNickname) : nickname);
  // The last connection time starts as the current time, so a new client does not count as long
  // absent when listClientsToPrune next looks.
  query.setUInt64("client_lastconnected", dbwrap::unixNow());
  const ResultCode code = dbwrap::runStatement(query);
  if (code == ERROR_ok) clientId = query.insertId();
  return code;
}

// Clearing the id first means a failed lookup cannot leave the id of an earlier client in a reused
// struct. The other fields keep their old values on failure.
ResultCode dbGetClientByUid(uint64_t serverId, const std::string& uniqueId, StoredClientByUid& client) {
  client.clientId = 0;
  DatabaseQuery query;
  query.setSQL("client_get_by_uid.sql");
  query.setUInt64("server_id", serverId);
  query.setString("client_unique_id", uniqueId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  const DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_database_empty_result_set;
  client.clientId = row.getUInt64("client_id");
  client.nickname = row.getString(row.columnIndex("client_nickname"));
  client.lastConnected = row.getUInt64("client_lastconnected");
  client.totalConnections = row.getUInt64("client_totalconnections");
  client.monthUpload = row.getUInt64("client_month_upload");
  client.totalUpload = row.getUInt64("client_total_upload");
  client.monthDownload = row.getUInt64("client_month_download");
  client.totalDownload = row.getUInt64("client_total_download");
  client.lastIp = row.getString(row.columnIndex("client_lastip"));
  return ERROR_ok;
}

// Nothing is cleared beforehand: on an error or a missing row the struct stays as the caller
// passed it, so the code must be checked before the fields are used.
ResultCode dbGetClientById(uint64_t serverId, uint64_t clientId, StoredClientById& client) {
  DatabaseQuery query;
  query.setSQL("client_get_by_id.sql");
  bindOwner(query, serverId, clientId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  const DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_database_empty_result_set;
  client.uniqueId = row.getString(row.columnIndex("client_unique_id"));
  client.nickname = row.getString(row.columnIndex("client_nickname"));
  client.lastConnected = row.getUInt64("client_lastconnected");
  client.totalConnections = row.getUInt64("client_totalconnections");
  client.lastIp = row.getString(row.columnIndex("client_lastip"));
  return ERROR_ok;
}

ResultCode dbGetClient(uint64_t clientId, std::string& uniqueId, std::string& nickname, uint64_t& serverId) {
  DatabaseQuery query;
  query.setSQL("client_get.sql");
  query.setUInt64("client_id", clientId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  const DatabaseQueryResult& row = query.result();
  // No row and several rows give the same code, and the outputs stay untouched in both cases.
  if (row.rowCount() != 1) return ERROR_invalid_clientid;
  uniqueId = row.getString(row.columnIndex("client_unique_id"));
  nickname = row.getString(row.columnIndex("client_nickname"));
  serverId = row.getUInt64("server_id");
  return ERROR_ok;
}

// Runs the same script as dbGetClientById but takes the login name from the row, so a change to
// that script's columns affects both, and dbClientExists as well.
ResultCode dbGetClientLoginName(uint64_t serverId, uint64_t clientId, std::string& uniqueId, std::string& loginName) {
  DatabaseQuery query;
  query.setSQL("client_get_by_id.sql");
  bindOwner(query, serverId, clientId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  const DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_database_empty_result_set;
  uniqueId = row.getString(row.columnIndex("client_unique_id"));
  loginName = row.getString(row.columnIndex("client_login_name"));
  return ERROR_ok;
}

// The client id comes first here, unlike in most functions of this group. A database error also
// gives false, so false does not prove that the client is missing.
bool dbClientExists(uint64_t clientId, uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL("client_get_by_id.sql");
  bindOwner(query, serverId, clientId);
  return query.executeQuery() == ERROR_ok && !query.result().eof();
}

// The affected row count is not examined, so deleting a client that has no row is not reported as
// ERROR_database_no_modifications.
ResultCode dbDeleteClient(uint64_t serverId, uint64_t clientId) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_delete.sql");
  bindOwner(query, serverId, clientId);
  return dbwrap::runStatement(query);
}

// The password hash is stored as given; hashing is the caller's part.
// ERROR_database_no_modifications tells the caller that no row was changed.
ResultCode dbUpdateClientLoginInfo(uint64_t serverId, uint64_t clientId, const std::string& loginName,
                                   const std::string& passwordHash) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_update_login_info.sql");
  bindOwner(query, serverId, clientId);
  query.setString("client_login_name", loginName);
  query.setString("client_login_password", passwordHash);
  return runUpdate(query);
}

// Takes the client id before the server id, the reverse of dbUpdateClientLoginInfo; bindOwner puts
// them back in order.
ResultCode dbRemoveClientQueryLogin(uint64_t clientId, uint64_t serverId) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_remove_query_login.sql");
  bindOwner(query, serverId, clientId);
  return runUpdate(query);
}

// Only the zero id is reported to the caller. A client without a row still gives ERROR_ok, because
// the result of the queued statement is not known here.
ResultCode dbUpdateClientName(uint64_t serverId, uint64_t clientId, const std::string& nickname) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_update_name.sql");
  bindOwner(query, serverId, clientId);
  query.setString("client_nickname", nickname);
  dbwrap::queueStatement(query, serverId);
  return ERROR_ok;
}

// Runs in the calling thread so that runUpdate can read the affected row count, which the queued
// variant cannot offer.
ResultCode dbStoreClientName(uint64_t serverId, uint64_t clientId, const std::string& nickname) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_update_name.sql");
  bindOwner(query, serverId, clientId);
  query.setString("client_nickname", nickname);
  return runUpdate(query);
}

// The added connection is counted by the script and not by a bound value, so this must be called
// once per connection; a repeated call counts again.
ResultCode dbUpdateClientStats(uint64_t serverId, uint64_t clientId, uint64_t lastConnected,
                               const std::string& lastIp) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_update_stats.sql");
  bindOwner(query, serverId, clientId);
  query.setUInt64("client_lastconnected", lastConnected);
  query.setString("client_lastip", lastIp);
  dbwrap::queueStatement(query, serverId);
  return ERROR_ok;
}

ResultCode dbUpdateClientTrafficStats(uint64_t serverId, uint64_t clientId, uint64_t upload, uint64_t download) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("client_update_traffic_stats.sql");
  bindOwner(query, serverId, clientId);
  query.setUInt64("upload", upload);
  query.setUInt64("download", download);
  dbwrap::queueStatement(query, serverId);
  return ERROR_ok;
}

ResultCode dbCountUnreadMessages(uint64_t clientId, uint32_t& unread) {
  if (clientId == 0) return ERROR_invalid_clientid;
  DatabaseQuery query;
  query.setSQL("message_get_unread_by_clientid.sql");
  query.setUInt64("message_to_client_id", clientId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  // A missing row is an error, not a count of 0, and the caller's variable keeps its value.
  if (query.result().eof()) return ERROR_database_empty_result_set;
  unread = query.result().getUInt("unread");
  return ERROR_ok;
}

namespace {
// Extends the id pair by the property name; setting and deleting both bind through here, so they
// address a property by the same three values.
void bindCustom(DatabaseQuery& query, uint64_t serverId, uint64_t clientId, const std::string& ident) {
  bindOwner(query, serverId, clientId);
  query.setString("ident", ident);
}
}  // namespace

ResultCode dbSetCustomProperty(uint64_t serverId, uint64_t clientId, const std::string& ident,
                               const std::string& value) {
  // One statement inserts or replaces: every failure is the database's
  // refusal, never an ident that exists already.
  DatabaseQuery query;
  query.setSQL("custom_insert.sql");
  bindCustom(query, serverId, clientId, ident);
  query.setString("value", value);
  return dbwrap::runStatement(query);
}

ResultCode dbDeleteCustomProperty(uint64_t serverId, uint64_t clientId, const std::string& ident) {
  DatabaseQuery query;
  query.setSQL("custom_delete.sql");
  bindCustom(query, serverId, clientId, ident);
  return dbwrap::runStatement(query);
}

// Adds to the map without clearing it, and leaves it untouched on every early return.
ResultCode listClientsToPrune(std::multimap<uint64_t, uint64_t>& clients) {
  const int64_t keepDays =
      MultiPurposeSingleton::instance().startParameters().getVariableAsInt(start_param::dbclientkeepdays);
  // With 30 days this is 2,592,000 seconds; at a current time of 1,700,000,000 the bound cut-off
  // is 1,697,408,000.
  const int64_t keepSeconds = keepDays * 86400;
  const uint64_t now = dbwrap::unixNow();
  // A negative period becomes a huge number in the cast: -1 day is -86,400, which wraps to nearly
  // 2^64 and exceeds the current time. The check also keeps the subtraction below from wrapping.
  if (now < static_cast<uint64_t>(keepSeconds)) return ERROR_ok;
  DatabaseQuery query;
  query.setSQL("client_delete_prune.sql");
  query.setUInt64("timestamp", now - static_cast<uint64_t>(keepSeconds));
  query.setString("server_machine_id", dbwrap::ownMachineId());
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  if (result.eof()) return ERROR_database_empty_result_set;
  const int32_t client = result.columnIndex("client_id");
  const int32_t server = result.columnIndex("server_id");
  // The server id is the key, so the clients of one server lie next to each other and can be
  // handled server by server.
  for (; !result.eof(); result.next()) clients.emplace(result.getUInt64At(server), result.getUInt64At(client));
  return ERROR_ok;
}
