/*
 * Brings the database to a usable schema at the start. Whether the table channels exists decides
 * between loading the instance properties of an existing database and running the creation scripts
 * in a fixed order. Upgrading is a separate step that runs one script per revision, beginning
 * after the stored one. The revision is kept both in the instance properties in memory and in the
 * database, and the code that changes it sets both. Everything here needs g_customDatabase to be
 * set up first.
 */
#include "server/database/schema.h"

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/plugin_error_line.h"
#include "server/database/property_rows.h"
#include "server/database/wrapper_support.h"

namespace {

constexpr std::string_view kChannel = "SQL";

// Runs a creation script as it is: its text may hold anything, so nothing in
// it is taken for a parameter.
ResultCode runUnchanged(const std::string& script) {
  DatabaseQuery query;
  query.setSQL(script);
  return query.execute({.parametersApplied = true});
}

// Ends the start on a CRITICAL line that carries the database's own words
// (a full disk, a missing right), which the start's standard error would
// otherwise never show.
ResultCode fail(const char* text, ResultCode code, bool statementFailed = true) {
  std::string line = text;
  // The database's text describes the last refused statement, which may be an older one. It is
  // therefore added only when a statement could have failed now, not for an empty result or when
  // the caller passes false.
  const std::string cause =
      statementFailed && code != ERROR_database_empty_result_set ? lastStatementErrorText() : std::string();
  if (!cause.empty()) line += ": " + cause;
  logMessage(line, LOG_CRITICAL, kChannel, 0);
  return code;
}

Variables& instanceProperties() { return MultiPurposeSingleton::instance().instanceProperties(); }

}  // namespace

// Strips every trailing slash and adds one back, so "create" and "create//" both give "create/";
// an empty path gives "/".
std::string creationScriptPrefix(const std::string& creationPath) {
  std::string prefix = creationPath;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

ResultCode db_CreateTables(const std::string& creationPath, bool& created) {
  // Cleared first and set only at the very end, so an early return, including the one for an
  // existing database, reports false.
  created = false;
  const std::string prefix = creationScriptPrefix(creationPath);
  const std::string machineId = dbwrap::ownMachineId();
  ResultCode code = ERROR_ok;

  if (g_customDatabase->tableExists("channels")) {
    // Also the first write of the start: a database it cannot write stops
    // here, with the database's reason.
    code = runUnchanged("instance_properties_dedupe.sql");
    if (code != ERROR_ok) return fail("db_CreateTables() unable to write to the database", code);
    // Any other result, whether this machine has no rows or the query failed, falls through to
    // loadInstanceProperties(). Nothing is saved under the machine id in this branch.
    if (loadInstancePropertiesFromDatabase(PropertyTable::instance, machineId) == ERROR_ok) return ERROR_ok;
    code = MultiPurposeSingleton::instance().loadInstanceProperties();
    if (code != ERROR_ok) return fail("db_CreateTables() unable to load instance default values", code);
    return ERROR_ok;
  }

  code = runUnchanged(prefix + "create_tables.sql");
  if (code != ERROR_ok) return fail("db_CreateTables() unable to create tables", code);
  logMessage("db_CreateTables() tables created", LOG_INFO, kChannel, 0);

  code = runUnchanged("defaults.sql");
  if (code != ERROR_ok) return fail("db_CreateTables() unable to insert default values", code);

  // The optional script runs after defaults.sql, so it can build on the rows inserted there. The
  // file check needs the full path with sqlPath() in front, while setSQL() is given the name
  // without it.
  if (CustomFileHelpers::isRegularFile(g_customDatabase->sqlPath() + prefix + "after_defaults.sql")) {
    logMessage("db_CreateTables() after_defaults found and running", LOG_INFO, kChannel, 0);
    code = runUnchanged(prefix + "after_defaults.sql");
    if (code != ERROR_ok) return fail("db_CreateTables() unable to run after_defaults.sql file", code);
  }

  code = MultiPurposeSingleton::instance().loadInstanceProperties();
  if (code != ERROR_ok) return fail("db_CreateTables() unable to load instance default values", code);
  // Freshly inserted defaults must still have version 0, since the real revision is only set
  // further down. No statement failed here, hence the false that keeps the database's text out of
  // the line.
  if (instanceProperties().getVariableAsInt(instance_prop::serverinstance_database_version) != 0)
    return fail("db_CreateTables() found invalid database version", ERROR_database_error, false);

  code = MultiPurposeSingleton::instance().saveInstanceProperties(machineId);
  if (code != ERROR_ok) return fail("db_CreateTables() unable to save instance default values", code);

  // The revision is recorded last, once the scripts and the save have succeeded, so a creation
  // that stops earlier never reaches the point of storing it.
  instanceProperties().setVariableAsInt(instance_prop::serverinstance_database_version, kDatabaseRevision);
  code = updateDatabaseVersion(kDatabaseRevision);
  if (code != ERROR_ok) return fail("db_CreateTables() unable to insert database version", code);
  created = true;
  return ERROR_ok;
}

bool dropTables(const std::string& creationPath) {
  DatabaseQuery query;
  query.setSQL(creationScriptPrefix(creationPath) + "drop_tables.sql");
  if (dbwrap::runStatement(query) != ERROR_ok) {
    logMessage("db_CreateTables() unable to drop tables", LOG_CRITICAL, kChannel, 0);
    return false;
  }
  logMessage("db_CreateTables() tables dropped", LOG_INFO, kChannel, 0);
  return true;
}

ResultCode updateDatabaseVersion(int32_t revision) {
  DatabaseQuery query;
  query.setSQL("update_database_version.sql");
  // Bound as text because property values are stored as text, whatever their type in memory.
  query.setString("value", std::to_string(revision));
  const ResultCode code = dbwrap::runStatement(query);
  if (code != ERROR_ok) logMessage("CRITICAL error while updating database version", LOG_CRITICAL, kChannel, 0);
  return code;
}

ResultCode updateTables(int32_t storedRevision) {
  // A newer program made this database: what its revisions changed is not
  // known here, so it is left as it is and the start stops.
  if (storedRevision > kDatabaseRevision) {
    logMessage("the database is of schema revision " + std::to_string(storedRevision) +
                   ", made by a newer kl3server; this one knows revisions up to " + std::to_string(kDatabaseRevision) +
                   " and does not change it (start the newer kl3server on it)",
               LOG_ERROR, kChannel, 0);
    return ERROR_database_error;
  }
  // The check above rules out a larger stored revision, so counting up by one must meet the end
  // value. With 30 stored and 32 as the target, scripts 31 and 32 run; with equal numbers none
  // does.
  for (int32_t revision = storedRevision; revision != kDatabaseRevision;) {
    const int32_t next = revision + 1;
    const std::string number = std::to_string(next);
    // A script made for the plug-in wins over the general one: with the short name abc and
    // revision 31, update_abc_31.sql is used if it exists, otherwise update_31.sql.
    const std::string specific = "update_" + g_customDatabase->pluginShortName() + "_" + number + ".sql";
    const std::string script = CustomFileHelpers::isRegularFile(g_customDatabase->sqlPath() + specific)
                                   ? specific
                                   : "update_" + number + ".sql";
    DatabaseQuery query;
    query.setSQL(script);
    ResultCode code = dbwrap::runStatement(query);
    if (code != ERROR_ok) {
      logMessage("database update to revision: " + number + " failed!", LOG_ERROR, kChannel, 0);
      return code;
    }
    logMessage("database updated successfully to revision: " + number, LOG_INFO, kChannel, 0);
    instanceProperties().setVariableAsInt(instance_prop::serverinstance_database_version, next);
    // Recorded after each single script instead of once at the end: if script 32 fails, 31 is
    // already stored, and a later run given that number continues with 32 without repeating 31.
    code = updateDatabaseVersion(next);
    if (code != ERROR_ok) {
      logMessage("updateTables() unable to update database version", LOG_ERROR, kChannel, 0);
      return code;
    }
    revision = next;
  }
  return ERROR_ok;
}
