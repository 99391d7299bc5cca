#pragma once
// Opening the settings file of a network database plug-in at init.

#include <optional>

#include "plugins/common/ini_file.h"

namespace kl3plugin {

// The init parameter names the file; null or empty means defaultName in the
// current directory. A file that can't be loaded gives the level-1 line
// "INI file <path> could not be loaded" and nothing (init then answers 2052).
std::optional<IniFile> openSettingsFile(const char* parameter, const char* defaultName);

}  // namespace kl3plugin
