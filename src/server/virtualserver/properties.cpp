// The virtualserver_ properties in the database: the persisted items as
// property rows, the traffic counters, port, autostart flag and machine id
// as columns of the server's row.

#include "common/ids/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/database_query.h"
#include "server/database/property_rows.h"
#include "server/virtualserver/virtualserver_kl3.h"

// The lock keeps the properties from changing while they are being written.
ResultCode VirtualServer::saveServerProperties() {
  ServerLock lock(*this);
  return saveVariablesToDatabase(*this, PropertyTable::server, getServerID(), getServerID());
}

// Loads in two steps: first the property rows, then the columns of the server's own row. The
// columns are set last, so they win over a property row for the same item. An error in the second
// step leaves the values of the first in place.
ResultCode VirtualServer::loadServerProperties() {
  ServerLock lock(*this);
  ResultCode error = loadPropertiesById(*this, PropertyTable::server, getServerID(), getServerID());
  if (error != ERROR_ok) return error;

  DatabaseQuery query;
  query.setSQL("server_get_byid.sql");
  query.setUInt64("server_id", getServerID());
  if ((error = query.executeQuery()) != ERROR_ok) return error;
  DatabaseQueryResult& row = query.result();
  // A server without a row of its own is an error, even when its property rows were loaded.
  if (row.eof()) return ERROR_database_empty_result_set;
  setVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded, row.getUInt64("server_month_download"));
  setVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded, row.getUInt64("server_month_upload"));
  setVariableAsUInt64(server_prop::virtualserver_total_bytes_downloaded, row.getUInt64("server_total_download"));
  setVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded, row.getUInt64("server_total_upload"));
  setVariableAsInt(server_prop::virtualserver_port, row.getInt("server_port"));
  // The column holds a number, and any value but 0 turns autostart on.
  setVariableAsBool(server_prop::virtualserver_autostart, row.getInt("server_autostart") != 0);
  setTextVariable(server_prop::virtualserver_machine_id,
                  std::string(row.getString(row.columnIndex("server_machine_id"))));
  return ERROR_ok;
}
