#include "plugins/common/plugin_log.h"

namespace kl3plugin {
namespace {
kl3dbplugin_log_callback g_logCallback = nullptr;
}

void setLogCallback(kl3dbplugin_log_callback callback) { g_logCallback = callback; }

void log(int32_t level, const std::string& text) {
  if (g_logCallback != nullptr) g_logCallback(text.c_str(), level);
}

}  // namespace kl3plugin
