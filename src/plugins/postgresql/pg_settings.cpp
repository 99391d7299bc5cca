/*
 * Turns an ini file into a Settings value and that value into the text libpq connects with.
 * loadSettings reads the file over the defaults and hands the result over only once it is
 * complete. connectionString then renders those settings, passing text values through
 * quoteConninfoValue so that blanks or quotes in them can't end a value early. Nothing is kept
 * between calls: the caller owns the Settings.
 */
#include "plugins/postgresql/pg_settings.h"

#include <algorithm>

#include "plugins/common/settings_file.h"

namespace kl3pg {

uint32_t loadSettings(const char* parameter, Settings& settings) {
  const auto file = kl3plugin::openSettingsFile(parameter, kDefaultIniFile);
  if (!file) return 2052;
  // Keys missing from the file keep their defaults, not an earlier file's values.
  const Settings defaults;
  // Filled apart from the caller's settings, so an exception halfway through can't leave old and
  // new values mixed.
  Settings loaded;
  loaded.host = file->getString("config:host", defaults.host);
  loaded.port = static_cast<uint32_t>(file->getInt("config:port", defaults.port));
  loaded.timeoutSeconds = static_cast<uint32_t>(file->getInt("config:timeout", defaults.timeoutSeconds));
  loaded.username = file->getString("config:username", defaults.username);
  loaded.password = file->getString("config:password", defaults.password);
  loaded.database = file->getString("config:database", defaults.database);
  loaded.logging = file->getBool("config:logging", false);
  const int64_t timeout = file->getInt("config:statement_timeout", defaults.statementTimeoutSeconds);
  // Clamped while still 64 bits wide, before the narrowing cast: -5 becomes 0 (no bound), 100000
  // becomes 86400.
  loaded.statementTimeoutSeconds = static_cast<uint32_t>(std::clamp<int64_t>(timeout, 0, kMaxStatementTimeoutSeconds));
  settings = loaded;
  return 0;
}

std::string quoteConninfoValue(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // The escape goes in front of the character: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string connectionString(const Settings& settings) {
  std::string text = "dbname=" + quoteConninfoValue(settings.database) +
                     " hostaddr=" + quoteConninfoValue(settings.host) +
                     " user=" + quoteConninfoValue(settings.username) + " port=" + std::to_string(settings.port) +
                     " connect_timeout=" + std::to_string(settings.timeoutSeconds) + " options=" +
                     quoteConninfoValue("-c standard_conforming_strings=on -c statement_timeout=" +
                                        std::to_string(uint64_t{settings.statementTimeoutSeconds} * 1000));
  // Left out when empty, so that libpq can turn to its other sources, such as PGPASSWORD.
  if (!settings.password.empty()) text += " password=" + quoteConninfoValue(settings.password);
  return text;
}

}  // namespace kl3pg
