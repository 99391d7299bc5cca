// The database part of the server start: plug-in, schema, the ServerQuery
// administrator, connection pool and the script cache.

#include <iostream>
#include <string>

#include "common/absolute_path_text.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "log/console_line.h"
#include "log/log.h"
#include "server/database/channel_statements.h"
#include "server/database/client_statements.h"
#include "server/database/plugin_database.h"
#include "server/database/plugin_error_line.h"
#include "server/database/schema.h"
#include "server/database/sql_script.h"
#include "server/database/database_query.h"
#include "server/database/database_query_result.h"
#include "server/instance/instance_lock.h"
#include "server/instance/serveradmin_account.h"
#include "server/instance/serverlib_private.h"
#include "server/apikeys/api_key_generator.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_upgrade.h"

namespace {
constexpr const char* kChannel = "ServerLibPriv";
constexpr int32_t kMinConnections = 2;
constexpr int32_t kMaxConnections = 100;

AdminAccountDatabase adminAccountDatabase() {
  AdminAccountDatabase database;
  database.updateClientLoginInfo = [](uint64_t clientDbId, const std::string& loginName,
                                      const std::string& storedPassword) {
    return dbUpdateClientLoginInfo(0, clientDbId, loginName, storedPassword);
  };
  database.findClientByUid = [](const std::string& uniqueId) -> std::optional<uint64_t> {
    StoredClientByUid client;
    if (dbGetClientByUid(0, uniqueId, client) != ERROR_ok || client.clientId == 0) return std::nullopt;
    return client.clientId;
  };
  database.hasLoginPassword = [](uint64_t clientDbId) {
    DatabaseQuery query;
    query.setSQL("client_has_login_password.sql");
    query.setUInt64("client_id", clientDbId);
    // A database that cannot answer counts as having one: nothing is remade.
    if (query.executeQuery() != ERROR_ok || query.result().eof()) return true;
    return query.result().getUInt64("passwords") > 0;
  };
  database.listApiKeys = dbListApiKeys;
  database.createAdminApiKey = createServerAdminApiKey;
  return database;
}

// What the plug-in said when it refused, with the setting that chose it and
// its settings file (dbpluginparameter, or the plug-in's own "<name>.ini" in
// the working directory), for the line that ends the start.
std::string pluginReason(Variables& parameters) {
  const std::string plugin = parameters.getVariableAsString(start_param::dbplugin);
  std::string settingsFile = parameters.getVariableAsString(start_param::dbpluginparameter);
  if (settingsFile.empty()) settingsFile = plugin + ".ini";
  std::string reason = " (dbplugin " + plugin + ", settings file \"" + settingsFile + "\")";
  const std::string said = lastPluginErrorLine();
  if (!said.empty()) reason += ": " + said;
  return reason;
}

// Without its scripts the server can run no statement. The two a new schema
// needs are looked for before the plug-in connects, so a start from the
// wrong directory leaves no empty database file behind.
void checkSchemaScripts(Variables& parameters) {
  const std::string sqlFolder = parameters.getVariableAsString(start_param::dbsqlpath);
  const std::string createFolder =
      composeCreateScriptPath(sqlFolder, parameters.getVariableAsString(start_param::dbsqlcreatepath));
  // Where the creation reads them: the tables from the creation folder, the
  // defaults from there or else from dbsqlpath.
  const bool tables = CustomFileHelpers::isRegularFile(createFolder + "create_tables.sql");
  const bool defaults = CustomFileHelpers::isRegularFile(createFolder + "defaults.sql") ||
                        CustomFileHelpers::isRegularFile(sqlFolder + "defaults.sql");
  const char* missing = !tables ? "create_tables.sql" : !defaults ? "defaults.sql" : nullptr;
  if (missing == nullptr) return;
  logMessage(std::string("Server() SQL scripts not found: no ") + missing + " in \"" + absolutePathText(createFolder) +
                 "\" (start parameters dbsqlpath, dbsqlcreatepath)",
             LOG_CRITICAL, kChannel, 0);
}

// The line of a connection the plug-in refused.
std::string connectFailure(PluginDatabase& database, Variables& parameters) {
  std::string text = "Server() DatabaseError";
  const std::string error = database.lastErrorText(0);
  if (!error.empty()) text += " " + error;
  return text + pluginReason(parameters);
}

// The creation folders this server ships, by the plug-in's short name.
struct ShippedScripts {
  const char* plugin;
  const char* shortName;
  const char* folder;
};
constexpr ShippedScripts kShippedScripts[] = {{"kl3db_sqlite3", "sqlite3", "create_sqlite"},
                                              {"kl3db_postgresql", "postgresql", "create_postgresql"},
                                              {"kl3db_mariadb", "mariadb", "create_mariadb"}};

// The schema of one database cannot be made on another: a creation folder
// that is one of the shipped ones but not the plug-in's stops the start
// before anything is written, naming the folder the plug-in needs. A folder
// of another name is the administrator's own and is used as it is.
void checkCreationFolder(PluginDatabase& database, Variables& parameters) {
  std::string given = parameters.getVariableAsString(start_param::dbsqlcreatepath);
  while (!given.empty() && given.back() == '/') given.pop_back();
  const std::string folder = given.substr(given.rfind('/') == std::string::npos ? 0 : given.rfind('/') + 1);
  const std::string shortName = database.pluginShortName();
  const ShippedScripts* own = nullptr;
  bool shipped = false;
  for (const ShippedScripts& scripts : kShippedScripts) {
    if (scripts.shortName == shortName) own = &scripts;
    if (scripts.folder == folder) shipped = true;
  }
  if (own == nullptr || !shipped || folder == own->folder) return;
  logMessage("Server() dbsqlcreatepath \"" + parameters.getVariableAsString(start_param::dbsqlcreatepath) +
                 "\" holds the scripts of another database: the plug-in " + own->plugin + " needs \"" + own->folder +
                 "/\" (start parameters dbplugin, dbsqlcreatepath)",
             LOG_CRITICAL, kChannel, 0);
}

int32_t databaseRevision() {
  return MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
      instance_prop::serverinstance_database_version);
}

}  // namespace

int32_t limitDatabaseConnections(int32_t wanted, bool& limited) {
  limited = wanted > kMaxConnections;
  if (wanted < kMinConnections) return kMinConnections;
  return limited ? kMaxConnections : wanted;
}

ResultCode ServerLibPriv::initDatabase() {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();

  checkSchemaScripts(parameters);

  uint32_t error = ERROR_ok;
  m_database = std::make_unique<PluginDatabase>(parameters.getVariableAsString(start_param::dbsqlpath),
                                                parameters.getVariableAsString(start_param::dbsqlcreatepath),
                                                parameters.getVariableAsString(start_param::dbpluginparameter), error);
  if (error != ERROR_ok)
    logMessage("Server() unable to initialize database" + pluginReason(parameters), LOG_CRITICAL, kChannel, 0);

  g_customDatabase = m_database.get();
  checkCreationFolder(*m_database, parameters);
  if (!m_database->addConnection()) logMessage(connectFailure(*m_database, parameters), LOG_CRITICAL, kChannel, 0);
  if (stopTakenUp(error)) return error;

  // Before anything is written: one instance per working database.
  m_instanceLock = std::make_unique<InstanceLock>();
  const std::string refused = m_instanceLock->take(parameters.getVariableAsString(start_param::machine_id));
  if (!refused.empty()) {
    logMessage("Server() " + refused, LOG_ERROR, kChannel, 0);
    return ERROR_database_error;
  }

  const std::string createPath = parameters.getVariableAsString(start_param::dbsqlcreatepath);
  if (parameters.getVariableAsBool(start_param::clear_database)) {
    // Said where the one who started the server looks, before anything goes:
    // a setting left in an ini file wipes at every start.
    const std::string warning =
        "Server() clear_database is set: every table of the database is dropped now and made anew, all virtual "
        "servers and their contents are deleted (start parameter clear_database)";
    writeToStandardError(consoleLogLine(warning, LOG_WARNING, kChannel, 0));
    logMessage(warning, LOG_WARNING, kChannel, 0);
    if (!dropTables(createPath)) logMessage("Server() unable to drop tables, halted", LOG_CRITICAL, kChannel, 0);
  }

  bool created = false;
  uint32_t result = db_CreateTables(createPath, created);
  if (result != ERROR_ok) return result;

  // The administrator's credentials are settled at the end of the start.
  if (!created && databaseRevision() != kDatabaseRevision) {
    result = updateTables(databaseRevision());
    if (result != ERROR_ok) return result;
  }

  if (databaseRevision() != kDatabaseRevision) {
    logMessage("database version mismatch", LOG_CRITICAL, kChannel, 0);
    return ERROR_database_error;  // not reached: a CRITICAL line ends the process
  }

  bool limited = false;
  const int32_t connections =
      limitDatabaseConnections(parameters.getVariableAsInt(start_param::dbconnections), limited);
  if (limited) logMessage("limited used database connections to 100", LOG_INFO, kChannel, 0);
  for (int32_t i = 1; i < connections; ++i) {
    if (!m_database->addConnection()) logMessage(connectFailure(*m_database, parameters), LOG_CRITICAL, kChannel, 0);
  }

  if (parameters.getVariableAsBool(start_param::no_permission_update)) {
    logMessage("automatically permissions update skipped", LOG_WARNING, kChannel, 0);
  } else {
    Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
    std::string failure;
    result = updatePermissions(instance.getVariableAsInt(instance_prop::serverinstance_permissions_version), failure);
    // A half-upgraded permission set must not serve.
    if (!failure.empty()) logMessage(failure + ", halted!", LOG_CRITICAL, "SQL", 0);
    if (result != ERROR_ok) return result;
    if (instance.getVariableAsInt(instance_prop::serverinstance_permissions_version) != kPermissionsVersion)
      logMessage("permissions version mismatch", LOG_CRITICAL, kChannel, 0);
  }

  // From here on statements read their scripts from disk again.
  m_database->scriptCache().clear();
  return ERROR_ok;
}

void ServerLibPriv::settleServerAdmin() {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  AdminPasswordSetting password;
  password.given = parameters.isVariableChanged(start_param::serveradmin_password);
  password.value = parameters.getVariableAsString(start_param::serveradmin_password);
  AdminAccountDatabase database = adminAccountDatabase();
  // The server is built and knows its keys already: a new one goes through
  // its store, so the key shown works at once.
  if (std::shared_ptr<Query_Api_Key_Manager> store = m_manager ? m_manager->apiKeys() : nullptr) {
    database.createAdminApiKey = [store](uint64_t ownerDbId, std::string& keyText) {
      Query_Api_Key record;
      const ResultCode made = makeServerAdminApiKey(ownerDbId, keyText, record);
      return made.failed() ? made : store->add(record);
    };
  }
  ::settleServerAdmin(database, password, std::cerr);
}
