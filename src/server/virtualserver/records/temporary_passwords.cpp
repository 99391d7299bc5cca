/*
 * Reads and deletes the rows of temporary passwords through named SQL statements, both bound to
 * one server id. Loading turns each row into a record as stored, without checking its hash or end
 * time, so filtering is left to the caller. Deleting finds the row by its hash, not by the
 * plaintext.
 */
#include "server/virtualserver/records/temporary_passwords.h"

#include <string>

#include "common/ids/error_codes.h"
#include "server/database/database_query.h"

ResultCode loadTemporaryPasswords(uint64_t serverId, std::vector<TemporaryPassword>& out) {
  // Cleared before the query runs, so a database error leaves the caller with an empty list
  // instead of old records.
  out.clear();
  DatabaseQuery query;
  query.setSQL("temporary_password_list.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode error = query.executeQuery();
  if (error != ERROR_ok) return error;
  for (DatabaseQueryResult& row = query.result(); !row.eof(); row.next()) {
    TemporaryPassword password;
    password.hash = std::string(row.getString(row.columnIndex("temporary_password_hash")));
    password.plaintext = std::string(row.getString(row.columnIndex("temporary_password_plaintext")));
    password.creatorId = row.getUInt64("temporary_password_creator_id");
    password.startTime = row.getUInt64("temporary_password_start_timestamp");
    password.endTime = row.getUInt64("temporary_password_end_timestamp");
    password.channelId = row.getUInt64("temporary_password_channel_id");
    password.channelPassword = std::string(row.getString(row.columnIndex("temporary_password_channel_password")));
    password.description = std::string(row.getString(row.columnIndex("temporary_password_description")));
    out.push_back(std::move(password));
  }
  return ERROR_ok;
}

ResultCode deleteTemporaryPassword(uint64_t serverId, const std::string& hash) {
  DatabaseQuery query;
  query.setSQL("temporary_password_delete.sql");
  query.setUInt64("server_id", serverId);
  query.setString("temporary_password_hash", hash);
  const ResultCode error = query.execute();
  if (error != ERROR_ok) return error;
  // The statement succeeds even when it matches nothing, so the affected row count separates a
  // missing row from a deleted one.
  return query.affectedRows() == 0 ? ERROR_ok_3 : ERROR_ok;
}
