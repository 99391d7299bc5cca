#include "server/instance/serverlib.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/instance/serverlib_private.h"
#include "server/instance/start_failure_report.h"

namespace {
constexpr const char* kChannel = "ServerLib";

// Set while the library runs; only the host's main thread touches it.
ServerLibPriv* g_serverLib = nullptr;
bool g_starting = false;

// kNoStop -> kStopRequested -> kStopTakenUp (the start stops in order) or
// kStopForced (the requester ends the process); kStartOver once a start has
// returned, so a late request neither stops nor forces anything.
enum StartStop : int { kNoStop, kStopRequested, kStopTakenUp, kStopForced, kStartOver };
std::atomic<int> g_startStop{kNoStop};
}  // namespace

void requestStartStop() {
  int expected = kNoStop;
  g_startStop.compare_exchange_strong(expected, kStopRequested);
}

bool takeUpStartStop() {
  int expected = kStopRequested;
  return g_startStop.compare_exchange_strong(expected, kStopTakenUp);
}

bool forceStartStop() {
  int expected = kStopRequested;
  return g_startStop.compare_exchange_strong(expected, kStopForced);
}

ResultCode startServerLibrary(const KL3ServerCallbacks& callbacks) {
  if (g_serverLib != nullptr || g_starting) return 1;
  g_starting = true;
  // An earlier start's state goes; a request made before this start stays.
  int earlier = g_startStop.load();
  if (earlier != kStopRequested) g_startStop.compare_exchange_strong(earlier, kNoStop);
  StartFailureReport& report = StartFailureReport::instance();
  report.begin();
  ResultCode result = 1;
  try {
    auto* library = new ServerLibPriv(callbacks, result);
    if (result == ERROR_ok) {
      g_serverLib = library;
    } else {
      library->shutdown();
      delete library;
    }
  } catch (const std::system_error& error) {
    // Trusted CA certificates that fail to load do not end up here: the
    // HTTPS client logs that itself and keeps running (http/tls_client_config.h).
    logMessage(std::string("initializing server failed: ") + error.what() + " (" + error.code().category().name() +
                   ":" + std::to_string(error.code().value()) + ")",
               LOG_CRITICAL, kChannel, 0);
  } catch (const std::exception& error) {
    logMessage(std::string("initializing server failed: ") + error.what(), LOG_CRITICAL, kChannel, 0);
  }
  g_starting = false;
  g_startStop = kStartOver;
  // A start stopped on request failed at nothing.
  report.finish(result != ERROR_ok && result != ERROR_canceled);
  return result;
}

void stopServerLibrary() {
  if (g_serverLib == nullptr) return;
  g_serverLib->shutdown();
  delete g_serverLib;
  g_serverLib = nullptr;
}

void confirmServerLibraryStart() {
  if (g_serverLib != nullptr) g_serverLib->confirmStart();
}

void reloadServerLibrary() {
  if (g_serverLib != nullptr) g_serverLib->reload();
}

bool serverLibraryRunning() { return g_serverLib != nullptr; }
