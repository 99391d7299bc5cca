#include "plugins/common/plugin_log.h"

namespace kl3plugin {
namespace {
kl3dbplugin_log_callback g_logCallback = nullptr;
}

void setLogCallback(kl3dbplugin_log_callback callback) { g_logCallback = callback; }

void log(LogLevel level, const std::string& text) {
  // The callback's level is the plain number of the plug-in interface.
  if (g_logCallback != nullptr) g_logCallback(text.c_str(), logLevelNumber(level));
}

}  // namespace kl3plugin
