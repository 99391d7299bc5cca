// The CPU time a running kl3server spends per second on connected clients
// that idle: each client answers the server's pings and commands and pings
// once a second itself, as a client does, and says nothing else. For each
// count of clients a fresh server is started, the clients join one after the
// other and idle for --settle seconds, then the server process's CPU time
// (all threads) is taken over --seconds. --baseline=PROGRAM measures the
// same on another kl3server binary (an older build) in the same run: the
// rounds take the two in turn, so a change of the machine's load falls on
// both, and the medians are compared (this build / the baseline).
//
//   bench_idle_cpu [--clients=N,N,...] [--seconds=S] [--settle=S] [--rounds=N] [--baseline=PROGRAM]
//
// PROGRAM is a path to a kl3server binary with its SQLite plug-in beside it;
// this build's server is the one in this program's own folder.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmark_arguments.h"
#include "median.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "voice_bench_support.h"

namespace {

using namespace voice_bench;

struct Settings {
  std::vector<int> clientCounts{50, 200};
  double seconds = 10;
  double settle = 8;
  int rounds = 3;
  std::string baseline;  // empty: this build only
};

// Milliseconds of server CPU per second with `clients` idle clients.
double idleCpuMsPerSecond(const Settings& settings, int clients, const std::string& program) {
  RunningServer server(clients, program);
  IdleClients idle;
  for (int i = 0; i < clients; ++i) {
    idle.add(joinClient(server, listenerAddress(i), "idle" + std::to_string(i), randomSlot()), static_cast<size_t>(i),
             false);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.settle));
  const pid_t pid = server.process->pid();
  const ProcessCpuMeter meter(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  const double cpu = meter.seconds();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  idle.stop();
  return cpu * 1000.0 / wall;
}

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return optionValue(arg, name); };
    if (auto c = value("--clients")) {
      s.clientCounts = numberList(*c);
    } else if (auto v = value("--seconds")) {
      s.seconds = std::atof(v->c_str());
    } else if (auto t = value("--settle")) {
      s.settle = std::atof(t->c_str());
    } else if (auto r = value("--rounds")) {
      s.rounds = std::atoi(r->c_str());
    } else if (auto b = value("--baseline")) {
      s.baseline = *b;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients=N,N,...] [--seconds=S] [--settle=S] [--rounds=N] [--baseline=PROGRAM]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  const bool countsFit = !s.clientCounts.empty() && std::all_of(s.clientCounts.begin(), s.clientCounts.end(),
                                                                [](int n) { return n >= 1 && n <= 1500; });
  if (!countsFit || s.seconds <= 0 || s.settle < 0 || s.rounds < 1) {
    std::fprintf(stderr, "clients 1 to 1500, seconds positive, settle not negative, rounds at least 1\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const Settings settings = parseArguments(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  registerTomcryptForTests(rijndaelDescriptor());
  startProcessCrypto(Cryptlib());
  // The server binaries are named relative to this program's folder.
  const std::string baseline = settings.baseline.empty() ? "" : programBesideThisOne(settings.baseline);

  std::printf("idle clients: server CPU per second over %.0f s after %.0f s of idling, %d round(s), %u cores\n",
              settings.seconds, settings.settle, settings.rounds, std::thread::hardware_concurrency());
  for (int clients : settings.clientCounts) {
    std::vector<double> current, old;
    for (int round = 1; round <= settings.rounds; ++round) {
      current.push_back(idleCpuMsPerSecond(settings, clients, "kl3server"));
      std::printf("  %4d clients, round %d: this build %7.2f ms/s", clients, round, current.back());
      if (!baseline.empty()) {
        old.push_back(idleCpuMsPerSecond(settings, clients, baseline));
        std::printf(", baseline %7.2f ms/s", old.back());
      }
      std::printf(" (load average %s)\n", loadAverages().c_str());
    }
    std::printf("%4d idle clients: this build %.2f ms/s (%.1f us per client and second)", clients, median(current),
                median(current) * 1000.0 / clients);
    if (!old.empty()) {
      std::printf(", baseline %.2f ms/s (%.1f us per client and second), ratio this build / baseline %.2f", median(old),
                  median(old) * 1000.0 / clients, median(old) > 0 ? median(current) / median(old) : 0);
    }
    std::printf(" (medians of %d)\n", settings.rounds);
  }
  stopProcessCrypto();
  return 0;
}
