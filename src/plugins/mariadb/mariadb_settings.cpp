/*
 * Fills the plug-in's settings from an ini file: values are read into a local copy over the
 * defaults, the two durations are clamped, and the copy is handed over at the end.
 */
#include "plugins/mariadb/mariadb_settings.h"

#include <algorithm>
#include <limits>

#include "plugins/common/settings_file.h"

namespace kl3maria {

uint32_t loadSettings(const char* parameter, Settings& settings) {
  const auto file = kl3plugin::openSettingsFile(parameter, kDefaultIniFile);
  if (!file) return 2052;
  // Keys missing from the file keep their defaults, not an earlier file's values.
  const Settings defaults;
  Settings loaded;
  loaded.host = file->getString("config:host", defaults.host);
  loaded.port = static_cast<uint32_t>(file->getInt("config:port", defaults.port));
  loaded.username = file->getString("config:username", defaults.username);
  loaded.password = file->getString("config:password", defaults.password);
  loaded.database = file->getString("config:database", defaults.database);
  loaded.socket = file->getString("config:socket", defaults.socket);
  const int64_t wait = file->getInt("config:wait_until_ready", defaults.waitUntilReady);
  // Clamped before the cast: -1 would otherwise wrap to 4294967295 seconds of waiting.
  loaded.waitUntilReady = static_cast<uint32_t>(std::clamp<int64_t>(wait, 0, std::numeric_limits<uint32_t>::max()));
  const int64_t timeout = file->getInt("config:statement_timeout", defaults.statementTimeoutSeconds);
  // -5 becomes 0, which means no bound, and 100000 becomes 86400.
  loaded.statementTimeoutSeconds = static_cast<uint32_t>(std::clamp<int64_t>(timeout, 0, kMaxStatementTimeoutSeconds));
  // Assigned last, so a read that throws midway leaves the caller's settings as they were.
  settings = loaded;
  return 0;
}

}  // namespace kl3maria
