/*
 * Stores a property set as text rows of ident and value, and reads it back. Each save prepares a
 * delete and a bulk insert for one owner and hands both to a shared routine, which collects the
 * rows first and then runs the two statements in one transaction. Each load runs a list query and
 * passes its rows through a callback to the code that finds every ident in the set's prototype.
 * The text-owner variants use other scripts and work on the process-wide instance properties
 * instead of a set given by the caller.
 */
#include "server/database/property_rows.h"

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/database/wrapper_support.h"

namespace {

// Bit tested against an item's flags: 0x5 & 0x1 is 1, so that item is stored, while 0x6 & 0x1 is
// 0, so that one is left out.
constexpr uint32_t kPersisted = 0x1;

// Runs the list query of an owner and loads its rows into the set.
ResultCode loadRows(DatabaseQuery& query, Variables& variables) {
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& result = query.result();
  // Having no rows gets its own code before the set is touched, so a caller can tell an owner
  // without stored properties from a failed query.
  if (result.eof()) return ERROR_database_empty_result_set;
  const int32_t identColumn = result.columnIndex("ident");
  const int32_t valueColumn = result.columnIndex("value");
  // The callback acts as the cursor: it copies both columns out of the current row before next()
  // moves on, and its false at the end of the result stops the loop in loadVariablesFromRows.
  loadVariablesFromRows(variables, [&](std::string& ident, std::string& value) {
    if (result.eof()) return false;
    ident = result.getString(identColumn);
    value = result.getString(valueColumn);
    result.next();
    return true;
  });
  return ERROR_ok;
}

// Replaces the owner's rows in one transaction: remove is the bound delete,
// insert the loaded insert script with its other parameters bound. Until the
// new rows are stored, the old ones stay.
ResultCode replaceRows(DatabaseQuery& remove, DatabaseQuery& insert, const Variables& variables, PropertyTable table) {
  // The rows are collected before the transaction opens, so an error here returns with nothing
  // deleted.
  ResultCode code = bindPropertyRows(insert, variables);
  if (code.failed()) return code;
  DatabaseTransaction transaction;
  if ((code = transaction.opened()).failed()) return code;
  // The delete has to come before the insert, as both address the same owner and the reverse order
  // would remove the new rows too.
  if ((code = dbwrap::runStatement(remove)).failed()) return code;
  // A set without persisted items skips the insert but still commits, so the owner ends up with no
  // rows.
  if (insert.result().rowCount() > 0) code = insert.bulkInsert(insert.result());
  if (code.ok()) code = transaction.commit();
  if (code.failed())
    logMessage(std::string("unable to save properties to ") + propertyTableName(table), LOG_ERROR, "", 0);
  return code;
}

}  // namespace

const char* propertyTableName(PropertyTable table) {
  switch (table) {
    case PropertyTable::instance:
      return "instance_properties";
    case PropertyTable::server:
      return "server_properties";
    case PropertyTable::channel:
      return "channel_properties";
    case PropertyTable::client:
      return "client_properties";
  }
  return "";
}

ResultCode bindPropertyRows(DatabaseQuery& query, const Variables& variables) {
  const ResultCode code = query.prepareBulkInsert({"ident", "value"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  const VariablesPrototype& prototype = variables.prototype();
  // Walks by index because the flags and the name come from the prototype while the value comes
  // from the set; the index is what ties the three together.
  for (uint64_t index = 0; index < variables.itemCount(); ++index) {
    variables.checkIsValidItem(index);
    if ((prototype.defaults()[index].flags & kPersisted) == 0) continue;
    rows.set("ident", std::string(prototype.getName(index)));
    rows.set("value", variables.getVariableAsString(index));
    rows.append();
  }
  return ERROR_ok;
}

ResultCode saveVariablesToDatabase(const Variables& variables, PropertyTable table, uint64_t id, uint64_t serverId) {
  DatabaseQuery remove;
  remove.setSQL("properties_delete_by_id.sql");
  remove.setUInt64("id", id);
  remove.setUInt64("server_id", serverId);
  remove.setRawString("tablename", propertyTableName(table));
  DatabaseQuery insert;
  insert.setSQL("properties_insert_by_id.sql");
  insert.setUInt64("server_id", serverId);
  insert.setRawString("tablename", propertyTableName(table));
  insert.setUInt64("id", id);
  return replaceRows(remove, insert, variables, table);
}

ResultCode saveInstancePropertiesToDatabase(PropertyTable table, const std::string& stringId) {
  DatabaseQuery remove;
  remove.setSQL("properties_delete_by_string_id.sql");
  remove.setString("string_id", stringId);
  remove.setRawString("tablename", propertyTableName(table));
  DatabaseQuery insert;
  insert.setSQL("properties_insert_by_string_id.sql");
  insert.setRawString("tablename", propertyTableName(table));
  insert.setString("string_id", stringId);
  // Only the insert takes a server id; the delete finds its rows by the text owner alone.
  insert.setUInt64("server_id", 0);
  return replaceRows(remove, insert, MultiPurposeSingleton::instance().instanceProperties(), table);
}

void loadVariablesFromRows(Variables& variables, const PropertyRowSource& rows) {
  std::string ident;
  std::string value;
  while (rows(ident, value)) {
    // A negative index means the prototype has no such ident. That row is skipped and the loop
    // goes on, so one unknown row doesn't stop the rest from loading; past this check the cast to
    // unsigned keeps the index as it is.
    const int64_t index = variables.prototype().findIndex(ident);
    if (index < 0) {
      logMessage("loadFromDatabase() found unregistered ident: " + ident, LOG_WARNING, "", 0);
      continue;
    }
    if (variables.setVariableAsString(static_cast<uint64_t>(index), value) == ERROR_convert_error)
      logMessage("loadFromDatabase() encounterd a conversion error on " + ident, LOG_ERROR, "", 0);
  }
}

ResultCode loadPropertiesById(Variables& variables, PropertyTable table, uint64_t id, uint64_t serverId) {
  DatabaseQuery query;
  query.setSQL("properties_list_by_id.sql");
  query.setUInt64("id", id);
  query.setUInt64("server_id", serverId);
  query.setRawString("tablename", propertyTableName(table));
  return loadRows(query, variables);
}

ResultCode loadInstancePropertiesFromDatabase(PropertyTable table, const std::string& stringId) {
  DatabaseQuery query;
  query.setSQL("properties_list_by_string_id.sql");
  query.setString("string_id", stringId);
  query.setRawString("tablename", propertyTableName(table));
  return loadRows(query, MultiPurposeSingleton::instance().instanceProperties());
}
