#pragma once
// Keeps exceptions inside a plug-in: every export runs its body through
// guarded(), which turns an escaping exception into a level-1 line and the
// given failure value. Nothing may unwind into the host.

#include <exception>
#include <string>

#include "plugins/common/plugin_log.h"

namespace kl3plugin {

template <typename Body>
auto guarded(const char* what, Body body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      log(LOG_ERROR, std::string(what) + " threw exception " + e.what());
    } catch (...) {}
  } catch (...) {
    try {
      log(LOG_ERROR, std::string(what) + " threw an unknown exception");
    } catch (...) {}
  }
  return failure;
}

}  // namespace kl3plugin
