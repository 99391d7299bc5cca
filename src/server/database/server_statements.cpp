/*
 * Wraps the script files for virtual servers and bindings in typed functions. Each one names a
 * script, fills its parameters and runs it, the writing ones through dbwrap::runStatement and the
 * reading ones through executeQuery. The updates share one final step that adds the server id and
 * checks that a row was touched. The port lookup and the two list functions narrow their rows to
 * the machine id from the start parameters.
 */
#include "server/database/server_statements.h"

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

// Last step of the update functions: they must have set the script and their own parameters
// before, since the statement runs here. A statement that succeeds but touches no row becomes
// ERROR_database_no_modifications, so a caller can tell it from a real change.
ResultCode updateServer(uint64_t serverId, DatabaseQuery& query) {
  query.setUInt64("server_id", serverId);
  const ResultCode code = dbwrap::runStatement(query);
  if (code != ERROR_ok) return code;
  return query.affectedRows() == 0 ? ERROR_database_no_modifications : ERROR_ok;
}

}  // namespace

ResultCode dbInsertServer(bool autostart, uint32_t port, const std::string& machineId, uint64_t& serverId) {
  DatabaseQuery query;
  query.setSQL("server_insert.sql");
  query.setUInt("server_autostart", autostart ? 1 : 0);
  query.setUInt("server_port", port);
  query.setString("server_machine_id", machineId);
  const ResultCode code = dbwrap::runStatement(query);
  // The generated id is read only after success, so an id the caller passed in does not survive a
  // failed insert.
  serverId = code == ERROR_ok ? query.insertId() : 0;
  return code;
}

// Unlike the updates, this neither refuses id 0 nor looks at the affected rows; the result is the
// plain outcome of the statement.
ResultCode dbDeleteServer(uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL("server_delete.sql");
  query.setUInt64("server_id", serverId);
  return dbwrap::runStatement(query);
}

std::vector<std::string> dbListBindings(int32_t type) {
  std::vector<std::string> addresses;
  DatabaseQuery query;
  query.setSQL("bindings_list.sql");
  query.setUInt64("type", static_cast<uint64_t>(type));
  if (query.executeQuery() != ERROR_ok) return addresses;
  DatabaseQueryResult& result = query.result();
  const int32_t ip = result.columnIndex("ip");
  for (; !result.eof(); result.next()) {
    const std::string_view value = result.getString(ip);
    // The list gets its own string, because the view refers to a result that ends with this
    // function's query.
    if (!value.empty()) addresses.emplace_back(value);
  }
  return addresses;
}

ResultCode dbUpdateServerTrafficStats(uint64_t serverId, uint64_t upload, uint64_t download) {
  // Id 0 is refused before a query is built, so no statement runs for it.
  if (serverId == 0) return ERROR_invalid_serverid;
  DatabaseQuery query;
  query.setSQL("server_update_traffic_stats.sql");
  query.setUInt64("upload", upload);
  query.setUInt64("download", download);
  return updateServer(serverId, query);
}

ResultCode dbUpdateServerPort(uint64_t serverId, int32_t port) {
  if (serverId == 0) return ERROR_invalid_serverid;
  DatabaseQuery query;
  query.setSQL("server_update_port.sql");
  query.setInt("server_port", port);
  return updateServer(serverId, query);
}

ResultCode dbUpdateServerAutostart(uint64_t serverId, int32_t autostart) {
  if (serverId == 0) return ERROR_invalid_serverid;
  DatabaseQuery query;
  query.setSQL("server_update_autostart.sql");
  query.setInt("server_autostart", autostart);
  return updateServer(serverId, query);
}

ResultCode dbUpdateServerMachineId(uint64_t serverId, const std::string& machineId) {
  if (serverId == 0) return ERROR_invalid_serverid;
  DatabaseQuery query;
  query.setSQL("server_update_machine_id.sql");
  query.setString("server_machine_id", machineId);
  return updateServer(serverId, query);
}

bool dbGetServerById(uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL("server_get_byid.sql");
  query.setUInt64("server_id", serverId);
  // False stands for a failed query as well as for an unknown id; callers cannot tell the two
  // apart.
  return query.executeQuery() == ERROR_ok && !query.result().eof();
}

ResultCode dbGetServerByPort(int32_t port, uint64_t& serverId) {
  serverId = 0;
  DatabaseQuery query;
  query.setSQL("server_get_byport.sql");
  query.setUInt64("server_port", static_cast<uint64_t>(port));
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  const int32_t machine = result.columnIndex("server_machine_id");
  const int32_t id = result.columnIndex("server_id");
  const std::string own = dbwrap::ownMachineId();
  for (; !result.eof(); result.next()) {
    // The script is given the port alone, so rows of other machines are passed over here. The
    // first row with the own machine id ends the search; if none has it, serverId keeps the 0 set
    // at the top.
    if (result.getString(machine) != own) continue;
    serverId = result.getUIntAt(id);
    return ERROR_ok;
  }
  return ERROR_database_empty_result_set;
}

namespace {

// Runs the machine's server list and calls take for every row.
template <typename Take>
ResultCode listOwnServers(Take take) {
  DatabaseQuery query;
  query.setSQL("server_list_by_machine_id.sql");
  query.setString("server_machine_id", dbwrap::ownMachineId());
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) {
    logMessage("loading VirtualServers database error", LOG_ERROR, "", 0);
    return code;
  }
  // The same result object is handed over for each row, already standing on it. The callback must
  // read from it without advancing it, as the loop does that. After a failed query the callback
  // has not run, so the caller's set is unchanged.
  for (DatabaseQueryResult& result = query.result(); !result.eof(); result.next()) take(result);
  return ERROR_ok;
}

}  // namespace

// Ids are added to what the set already holds; nothing is cleared first.
ResultCode dbListServerIds(std::set<uint64_t>& serverIds) {
  return listOwnServers([&](DatabaseQueryResult& row) { serverIds.insert(row.getUInt64("server_id")); });
}

ResultCode dbListServerPorts(std::set<uint16_t>& ports) {
  return listOwnServers([&](DatabaseQueryResult& row) {
    const uint64_t port = row.getUInt64("server_port");
    // The range is checked on the 64-bit value, before narrowing: 65537 would otherwise be stored
    // as port 1.
    if (port >= 1 && port <= 65534) ports.insert(static_cast<uint16_t>(port));
  });
}
