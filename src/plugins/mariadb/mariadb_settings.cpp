#include "plugins/mariadb/mariadb_settings.h"

#include <algorithm>
#include <limits>

#include "plugins/common/settings_file.h"

namespace kl3maria {

uint32_t loadSettings(const char* parameter, Settings& settings) {
  const auto file = kl3plugin::openSettingsFile(parameter, kDefaultIniFile);
  if (!file) return 2052;
  Settings loaded = settings;
  loaded.host = file->getString("config:host", settings.host);
  loaded.port = static_cast<uint32_t>(file->getInt("config:port", settings.port));
  loaded.username = file->getString("config:username", settings.username);
  loaded.password = file->getString("config:password", settings.password);
  loaded.database = file->getString("config:database", settings.database);
  loaded.socket = file->getString("config:socket", settings.socket);
  const int64_t wait = file->getInt("config:wait_until_ready", settings.waitUntilReady);
  loaded.waitUntilReady = static_cast<uint32_t>(
      std::clamp<int64_t>(wait, 0, std::numeric_limits<uint32_t>::max()));
  settings = loaded;
  return 0;
}

}  // namespace kl3maria
