#include "app/process_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "log/log.h"
#include "server/instance/serverlib.h"
#include "thread/signal_stack.h"

namespace {
constexpr const char* kChannel = "ServerMain";

std::atomic<bool> g_blocked{false};
pthread_t g_mainThread;

// The watch during the start: running while the start runs; the signal it took.
std::atomic<bool> g_watching{false};
std::atomic<int> g_watchedSignal{0};
std::thread g_watcher;

constexpr std::chrono::milliseconds kWatchPoll{50};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Every signal the main thread takes: the stop signals, the reload and the
// two user signals (whose default action would end the process).
sigset_t takenSignals() {
  sigset_t set = stopSignals();
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

timespec toTimespec(std::chrono::milliseconds duration) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(duration.count() / 1000);
  time.tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L;
  return time;
}

// The watcher: takes a stop signal aimed at the process while the start runs.
void watchDuringStart(void (*beforeForcedExit)(int)) {
  const sigset_t set = stopSignals();
  const timespec poll = toTimespec(kWatchPoll);
  while (g_watching.load()) {
    const int signal = sigtimedwait(&set, nullptr, &poll);
    if (signal <= 0) continue;
    if (g_watchedSignal.exchange(signal) != 0) continue;  // the first one counts
    // Nothing is logged here: the start may be adding log sinks right now.
    requestStartStop();
    const auto deadline = std::chrono::steady_clock::now() + kStartStopGrace;
    while (g_watching.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The start has returned meanwhile: the main thread stops in order.
    if (!g_watching.load()) return;
    // Still inside one step: the process ends here. Whatever the start made
    // is left as a killed process leaves it (the database keeps what it
    // committed; the next start finishes what this one did not).
    if (forceStartStop()) {
      if (beforeForcedExit != nullptr) beforeForcedExit(signal);
      _exit(0);
    }
  }
}
}  // namespace

void blockStopSignals() {
  sigset_t set = takenSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a pipe nobody reads any longer fails with EPIPE instead of
  // ending the process: the lines for a closed standard output are lost,
  // the server runs on. Sockets never raised it (they send without it).
  std::signal(SIGPIPE, SIG_IGN);
  g_mainThread = pthread_self();
  g_blocked = true;
}

int waitForStopSignal(const std::function<void()>& reload) {
  const sigset_t set = takenSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGHUP) {
      logMessage("Received signal " + std::to_string(signal) + " (SIGHUP): reopening the log files and reloading",
                 LOG_INFO, kChannel, 0);
      if (reload) reload();
      continue;
    }
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      logMessage("Received signal " + std::to_string(signal) + (signal == SIGUSR1 ? " (SIGUSR1)" : " (SIGUSR2)") +
                     ", ignored: it means nothing to kl3server",
                 LOG_INFO, kChannel, 0);
      continue;
    }
    return signal;
  }
}

void requestStop() {
  // Directed at the main thread, where it stays pending until sigwait takes it
  // (the signal is blocked there, so it ends no thread).
  if (g_blocked) pthread_kill(g_mainThread, SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
}

void watchStopSignalsDuringStart(void (*beforeForcedExit)(int signal)) {
  g_watchedSignal = 0;
  g_watching = true;
  g_watcher = startThread(watchDuringStart, beforeForcedExit);
}

int endStopSignalWatch() {
  g_watching = false;
  if (g_watcher.joinable()) g_watcher.join();
  return g_watchedSignal.load();
}
