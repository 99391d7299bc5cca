// The database part of the server start: plug-in, connection pool and the
// script cache.

#include <string>

#include "common/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "server/database/plugin_database.h"
#include "server/serverlib_private.h"

namespace {
constexpr const char* kChannel = "ServerLibPriv";
constexpr int32_t kMinConnections = 2;
constexpr int32_t kMaxConnections = 100;

}  // namespace

int32_t limitDatabaseConnections(int32_t wanted, bool& limited) {
  limited = wanted > kMaxConnections;
  if (wanted < kMinConnections) return kMinConnections;
  return limited ? kMaxConnections : wanted;
}

uint32_t ServerLibPriv::initDatabase() {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();

  uint32_t error = ERROR_ok;
  m_database = std::make_unique<PluginDatabase>(
      parameters.getVariableAsString(start_param::dbsqlpath),
      parameters.getVariableAsString(start_param::dbsqlcreatepath),
      parameters.getVariableAsString(start_param::dbpluginparameter), error);
  if (error != ERROR_ok)
    logMessage("Server() unable to initialize database", LOG_CRITICAL, kChannel, 0);

  g_customDatabase = m_database.get();
  if (!m_database->addConnection())
    logMessage("Server() DatabaseError " + m_database->lastErrorText(0), LOG_CRITICAL, kChannel, 0);

  // Schema creation and upgrade, and with them the ServerQuery admin account
  // and its API key, are not part of the database layer yet: the start goes
  // on with the database as it is.

  bool limited = false;
  const int32_t connections =
      limitDatabaseConnections(parameters.getVariableAsInt(start_param::dbconnections), limited);
  if (limited) logMessage("limited used database connections to 100", LOG_INFO, kChannel, 0);
  for (int32_t i = 1; i < connections; ++i) {
    if (!m_database->addConnection())
      logMessage("Server() DatabaseError " + m_database->lastErrorText(0), LOG_CRITICAL, kChannel,
                 0);
  }

  // The permission-set upgrade does not exist yet, so every start runs as if
  // no_permission_update were set.
  logMessage("automatically permissions update skipped", LOG_WARNING, kChannel, 0);

  // From here on statements read their scripts from disk again.
  m_database->scriptCache().clear();
  return ERROR_ok;
}
