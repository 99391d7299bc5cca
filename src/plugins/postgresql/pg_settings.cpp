#include "plugins/postgresql/pg_settings.h"

#include "plugins/common/settings_file.h"

namespace kl3pg {

uint32_t loadSettings(const char* parameter, Settings& settings) {
  const auto file = kl3plugin::openSettingsFile(parameter, kDefaultIniFile);
  if (!file) return 2052;
  Settings loaded = settings;
  loaded.host = file->getString("config:host", settings.host);
  loaded.port = static_cast<uint32_t>(file->getInt("config:port", settings.port));
  loaded.timeoutSeconds = static_cast<uint32_t>(file->getInt("config:timeout", settings.timeoutSeconds));
  loaded.username = file->getString("config:username", settings.username);
  loaded.password = file->getString("config:password", settings.password);
  loaded.database = file->getString("config:database", settings.database);
  loaded.logging = file->getBool("config:logging", false);
  settings = loaded;
  return 0;
}

std::string quoteConninfoValue(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string connectionString(const Settings& settings) {
  std::string text = "dbname=" + quoteConninfoValue(settings.database) +
                     " hostaddr=" + quoteConninfoValue(settings.host) +
                     " user=" + quoteConninfoValue(settings.username) +
                     " port=" + std::to_string(settings.port) +
                     " connect_timeout=" + std::to_string(settings.timeoutSeconds) +
                     " options=" + quoteConninfoValue("-c standard_conforming_strings=on");
  if (!settings.password.empty()) text += " password=" + quoteConninfoValue(settings.password);
  return text;
}

}  // namespace kl3pg
