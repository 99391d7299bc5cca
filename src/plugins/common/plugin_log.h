#pragma once
// Module-wide log receiver of a plug-in. Each plug-in library links its own
// copy of the frame, so each has its own receiver.
//
// Threads: set by init (which runs alone) before any other export is called;
// read by every export afterwards.

#include <cstdint>
#include <string>

#include "log/log.h"  // the level names only: a plug-in logs through the host's callback
#include "plugins/common/kl3dbplugin.h"

namespace kl3plugin {

void setLogCallback(kl3dbplugin_log_callback callback);

// Hands the text to the host; dropped when init has not stored a receiver.
void log(LogLevel level, const std::string& text);

}  // namespace kl3plugin
