/*
 * Resolves the init parameter to an ini file, reads it into a fresh settings object and assigns
 * that to the caller's only once loading has worked.
 */
#include "plugins/sqlite3/sqlite_settings.h"

#include <limits>

#include "plugins/common/ini_file.h"
#include "plugins/common/plugin_log.h"

namespace kl3sqlite {

uint32_t loadSettings(const char* parameter, Settings& settings) {
  const bool named = parameter != nullptr && parameter[0] != '\0';
  const std::string path = named ? parameter : kDefaultIniFile;
  const auto file = kl3plugin::IniFile::load(path);
  if (!file) {
    if (!named) {
      settings = Settings{};
      return 0;
    }
    kl3plugin::log(LOG_ERROR, "INI file " + path + " could not be loaded");
    return 2052;
  }
  Settings loaded;  // keys missing from the file keep their defaults
  loaded.database = file->getString("config:database", loaded.database);
  const int64_t timeout = file->getInt("config:busy_timeout", loaded.busyTimeoutMs);
  // A number outside 0 to 2147483647 is ignored, so -1 or 3000000000 leaves the default of 5000
  // ms.
  if (timeout >= 0 && timeout <= std::numeric_limits<int32_t>::max())
    loaded.busyTimeoutMs = static_cast<int32_t>(timeout);
  settings = loaded;
  return 0;
}

}  // namespace kl3sqlite
