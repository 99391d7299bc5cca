#include "app/program_entry.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <optional>
#include <string>

#include "app/crash_handler.h"
#include "app/credentials_notice.h"
#include "app/information_options.h"
#include "app/pid_file.h"
#include "app/query_service_wiring.h"
#include "app/process_signals.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "log/console_line.h"
#include "log/log.h"
#include "server/instance/serverlib.h"
#include "server/host/version.h"

namespace {

// The start parameters arrive as separate arguments; the parser reads them as
// one line of name=value pairs, as written in the ini file.
std::string joinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// glibc gives every thread that allocates an arena of its own. The UDP
// threads allocate nothing per forwarded copy, and a received voice packet is
// freed by the thread that made it, through glibc's per-thread cache, so
// arenas per thread buy no speed here, only their padding and fragmentation
// in every client's share of memory (about a fifth of an idle client's).
// MALLOC_ARENA_MAX in the environment still decides where it is set.
//
// Blocks from 128 KiB up (the client and channel lists a join sends grow
// with the clients) are mapped on their own and unmapped at their release.
// glibc would raise that threshold after the first such block is freed, so
// later ones would come from the heap, where the long-lived state of the
// clients logging in meanwhile lands after them and keeps their pages once
// they are freed. MALLOC_MMAP_THRESHOLD_ in the environment still decides.
// Called before any thread exists (mallopt is not thread safe).
void setMallocPolicy() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe)
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe)
}

// A CRITICAL line ends the process at once: the pid file goes first, then
// the dump is written.
void onCriticalLogInProgram(const std::string& text, const std::string& channel, uint64_t serverId,
                            const std::string& timestamp, const std::string& line) {
  removePidFile();
  onCriticalLog(text, channel, serverId, timestamp, line);
}

// A stop signal the start could not take up in time ends the process on the
// watching thread. No log line: the log may be what the start is stuck in.
void onForcedStartStop(int signal) {
  writeToStandardError("Received signal " + std::to_string(signal) +
                       " during the start; stopped before the start could finish\n");
}

}  // namespace

int runServerProgram(int argc, char** argv) { return runServerProgram(argc, argv, KL3ServerCallbacks{}); }

int runServerProgram(int argc, char** argv, const KL3ServerCallbacks& callbacks) {
  if (std::optional<int> done = runInformationOption(argc, argv, std::cout)) return *done;
  if (!__builtin_cpu_supports("popcnt")) {
    std::fputs("The CPU does not support popcnt, please use the 32bit version instead.\n", stderr);
    return 1;
  }
  // Before any thread exists, so every thread inherits the block.
  blockStopSignals();
  setMallocPolicy();

  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  std::list<std::string> messages = singleton.parseCommandLine(joinArguments(argc, argv));
  Variables& parameters = singleton.startParameters();
  // version=1 from the ini file asks for the same as on the command line.
  if (parameters.getVariableAsBool(start_param::version)) {
    std::cout << getServerVersionLine() << std::endl;
    return 0;
  }
  // Kept here: the library's stop destroys the singleton that holds it.
  const std::string pidFile = parameters.getVariableAsString(start_param::pid_file);
  // A pid file that cannot be written is found before anything is made.
  if (const std::string problem = pidFileProblem(pidFile); !problem.empty()) {
    std::cerr << problem << ". Aborting program" << std::endl;
    return 1;
  }

  installTopLevelCrashHandler();
  setupCrashHandler(parameters.getVariableAsString(start_param::crashdumps_path));
  installCriticalLogDump();
  logCriticalHook = onCriticalLogInProgram;

  singleton.setStopRequestCallback(requestStop);

  installQueryService();
  watchStopSignalsDuringStart(onForcedStartStop);
  const uint32_t started = startServerLibrary(callbacks);
  int signal = endStopSignalWatch();
  // Stopped on request before it finished: everything was stopped in order.
  if (started == ERROR_canceled) return 0;
  if (started != 0) return 1;
  // The instance lock is held and every port is open: from now on the pid
  // file names this process.
  const std::string pidFailure = writePidFile(pidFile);

  for (const std::string& message : messages) logMessage(message, LOG_WARNING, "ServerMain", 0);

  // The library is running: the singleton still holds this start's values.
  MultiPurposeSingleton& running = MultiPurposeSingleton::instance();
  FirstStartCredentials credentials{running.firstStartPassword(), running.firstStartApiKey(), running.firstStartToken(),
                                    running.firstStartPasswordFromSetting()};
  // Shown even when the start fails below: they are stored already.
  if (shouldShowCredentials(credentials, parameters.getVariableAsBool(start_param::no_password_dialog))) {
    writeCredentialsNotice(std::cerr, credentials);
  }
  // The folder was fine before the start and is not now: the start fails
  // all the same, as a service manager waiting for the file would.
  if (!pidFailure.empty()) {
    logMessage(pidFailure, LOG_ERROR, "ServerMain", 0);
    writeToStandardError(pidFailure + "\n");
    stopServerLibrary();
    return 1;
  }

  // The start is over (the line before it comes early, before the database
  // and the ports): say so, for whoever waits on a slow start. The ports are
  // open; stored virtual servers may still be coming up behind them ("booting
  // up" in serverlist), each taking clients once it runs.
  std::cout << "Server running (pid " << getpid() << "); stop it with SIGINT or SIGTERM, reload with SIGHUP"
            << std::endl;
  // From here a failure of the servers still coming up may end the process:
  // the pid file, the credentials and the line above are out.
  confirmServerLibraryStart();

  // A signal that came after the start's last step is served at once.
  if (signal == 0) signal = waitForStopSignal(reloadServerLibrary);
  logMessage("Received signal " + std::to_string(signal) + ", stopping", LOG_INFO, "ServerMain", 0);
  stopServerLibrary();
  removePidFile();
  return 0;
}
