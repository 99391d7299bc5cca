#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {
std::atomic<bool> g_blocked{false};
pthread_t g_mainThread;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a service manager's reload stops the server in
  // order too, rather than ending it with queued statements unwritten.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_mainThread = pthread_self();
  g_blocked = true;
}

int waitForStopSignal() {
  sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void requestStop() {
  // Directed at the main thread, where it stays pending until sigwait takes it.
  if (g_blocked) pthread_kill(g_mainThread, SIGTERM);
}
