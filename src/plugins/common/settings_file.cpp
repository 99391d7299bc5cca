/*
 * Picks the path of the settings file, loads it and logs a failed load, so a caller just has to
 * test for an empty result.
 */
#include "plugins/common/settings_file.h"

#include <string>

#include "plugins/common/plugin_log.h"

namespace kl3plugin {

std::optional<IniFile> openSettingsFile(const char* parameter, const char* defaultName) {
  const std::string path = parameter != nullptr && parameter[0] != '\0' ? parameter : defaultName;
  std::optional<IniFile> file = IniFile::load(path);
  if (!file) log(LOG_ERROR, "INI file " + path + " could not be loaded");
  return file;
}

}  // namespace kl3plugin
