/*
 * Runs the lookups behind a query login and the server lists, each by naming a script, binding its
 * parameters and copying the result columns into plain output values. A database error is returned
 * before any output is touched. The two list functions append to the caller's vector without
 * clearing it, so earlier entries stay in front.
 */
#include "server/database/query_command_statements.h"

#include "common/ids/error_codes.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

ResultCode dbGetClientByLogin(const std::string& loginName, const std::string& storedPassword,
                              StoredQueryLogin& login) {
  DatabaseQuery query;
  query.setSQL("clientid_get_by_name_pw.sql");
  query.setString("client_login_name", loginName);
  query.setString("client_login_password", storedPassword);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  const DatabaseQueryResult& row = query.result();
  // Both 0 and 2 matching rows are refused with the same code, and login keeps the values it came
  // with; an ambiguous match never falls back to the first row.
  if (row.rowCount() != 1) return ERROR_invalid_loginname_or_password;
  login.clientDatabaseId = row.getUInt64("client_id");
  login.uniqueId = row.getString(row.columnIndex("client_unique_id"));
  login.nickname = row.getString(row.columnIndex("client_nickname"));
  login.serverId = row.getUInt64("server_id");
  return ERROR_ok;
}

ResultCode dbListServersDetailed(bool allMachines, std::vector<ServerListRow>& rows) {
  DatabaseQuery query;
  if (allMachines) {
    query.setSQL("server_list_detailed.sql");
  } else {
    query.setSQL("server_list_by_machine_id_detailed.sql");
    query.setString("server_machine_id", dbwrap::ownMachineId());
  }
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  // The positions of the text columns are the same for every row, so they are looked up once
  // before the loop.
  const int32_t machine = result.columnIndex("server_machine_id");
  const int32_t name = result.columnIndex("virtualserver_name");
  const int32_t uid = result.columnIndex("virtualserver_unique_identifier");
  for (; !result.eof(); result.next()) {
    ServerListRow row;
    row.serverId = result.getUInt64("server_id");
    row.port = result.getUInt("server_port");
    row.autostart = result.getUInt("server_autostart");
    row.machineId = result.getString(machine);
    row.name = result.getString(name);
    row.uniqueId = result.getString(uid);
    rows.push_back(std::move(row));
  }
  return ERROR_ok;
}

ResultCode dbListQueryAccountsOfServer(uint64_t serverId, std::vector<uint64_t>& clientIds) {
  DatabaseQuery query;
  query.setSQL("server_delete_get_qa_clients.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  // An empty result ends the loop at once and still returns ERROR_ok, so a server without such
  // clients is a success that adds nothing.
  for (; !result.eof(); result.next()) clientIds.push_back(result.getUInt64("client_id"));
  return ERROR_ok;
}
