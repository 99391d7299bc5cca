#include "app/crash_handler.h"

#include <signal.h>

#include <atomic>

#include "app/crash_dump_writer.h"
#include "common/time/steady_clock.h"
#include "log/log.h"
#include "thread/signal_stack.h"

namespace {

constexpr uint64_t kCriticalDumpDelayMs = 60000;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Prepared on the main thread before the handler can see it; read-only after.
CrashDumpTarget g_target;
std::atomic<bool> g_writerReady{false};
std::atomic<uint64_t> g_dumpAllowedMs{0};

void onCrashSignal(int signal, siginfo_t* info, void*) {
  CrashReason reason;
  reason.signal = signal;
  reason.address = info != nullptr ? info->si_addr : nullptr;
  FixedText path;
  bool written = g_writerReady.load() && writeCrashDump(g_target, reason, path);
  if (!written) writeFallbackCrashDump(g_target, reason, path);
  // The handler was reset on entry (SA_RESETHAND); the re-raised signal stays
  // blocked until we return and then ends the process with its usual action.
  raise(signal);
}

void armSignalHandler() {
  // The main thread's signal stack; every other thread takes its own when it
  // starts (startThread).
  useSignalStack();

  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kCrashSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

void installTopLevelCrashHandler() {
  g_writerReady = false;
  prepareCrashDumpTarget(g_target, "crashdumps/");
  primeBacktrace();
  armSignalHandler();
}

void setupCrashHandler(const std::string& crashDumpDirectory) {
  g_writerReady = false;
  prepareCrashDumpTarget(g_target, crashDumpDirectory);
  primeBacktrace();
  armSignalHandler();
  g_writerReady = true;
}

void installCriticalLogDump() {
  g_dumpAllowedMs = steadyNowMs() + kCriticalDumpDelayMs;
  logCriticalHook = onCriticalLog;
}

void onCriticalLog(const std::string&, const std::string&, uint64_t, const std::string&, const std::string& line) {
  if (!g_writerReady.load() || steadyNowMs() <= g_dumpAllowedMs.load()) return;
  CrashReason reason;
  reason.logLine = line.c_str();
  FixedText path;
  writeCrashDump(g_target, reason, path);
}
