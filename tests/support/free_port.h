#pragma once
// A port for a test server that no other test process will be handed while
// this one runs, and that nothing on the machine holds at the moment.
//
// Ports come from below the kernel's ephemeral range, so outgoing
// connections (test clients, database clients) never sit on them, and each
// one is reserved with a lock file held until the test process ends, so
// tests running in parallel never pick the same port. The port is checked
// free for TCP and UDP on every address, since servers also bind the
// wildcard addresses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace free_port_detail {

inline bool bindsOnEveryAddress(uint16_t port, int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  // And on every IPv6 address, where the machine has IPv6.
  const int fd6 = socket(AF_INET6, type, 0);
  if (fd6 < 0) return bound;
  const int only = 1;
  setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_any;
  address6.sin6_port = htons(port);
  bound = bound && bind(fd6, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) == 0;
  close(fd6);
  return bound;
}

// Takes the port's lock file; the descriptor, or -1 when another process
// holds it. Kept open, the lock lasts as long as the process.
inline int reserve(uint16_t port) {
  const std::string directory = "/tmp/kl3-test-ports-" + std::to_string(getuid());
  mkdir(directory.c_str(), 0700);
  const std::string path = directory + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server makes its later virtual servers on the next free ports after its
// default voice port, so a voice port comes with this many reserved in all,
// or one test's new server could take a port another test was handed.
constexpr int kVoicePortRoom = 16;

// The ports to choose from: up to 10000 ports just below the ephemeral range.
inline std::pair<uint16_t, uint16_t> candidateRange() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low > 11024) return {static_cast<uint16_t>(low - 10000), static_cast<uint16_t>(low - 1)};
  return {static_cast<uint16_t>(high + 1), 65535};  // a low ephemeral range: take the ports above it
}

// The lock files of the runs this process holds, by their first port: a
// fixture that is done with its port gives it back (releaseLoopbackPort), so
// one process running many tests does not hold the whole range.
struct HeldRuns {
  std::mutex lock;
  std::map<uint16_t, std::vector<int>> runs;
};
inline HeldRuns& heldRuns() {
  static HeldRuns held;
  return held;
}

}  // namespace free_port_detail

// `count` consecutive ports, each reserved and free; the first is returned
// (0 when none was found). For tests where a server moves on to the next port.
inline uint16_t freeLoopbackPortRun(int count) {
  static std::mt19937 generator{std::random_device{}()};
  free_port_detail::HeldRuns& held = free_port_detail::heldRuns();
  const std::lock_guard guard(held.lock);
  const auto [first, last] = free_port_detail::candidateRange();
  std::uniform_int_distribution<int> pick(first, last - count + 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(generator));
    std::vector<int> locks;
    bool usable = true;
    for (int i = 0; i < count && usable; ++i) {
      const auto next = static_cast<uint16_t>(port + i);
      const int lock = free_port_detail::reserve(next);
      if (lock >= 0) locks.push_back(lock);
      usable = lock >= 0 && free_port_detail::bindsOnEveryAddress(next, SOCK_STREAM) &&
               free_port_detail::bindsOnEveryAddress(next, SOCK_DGRAM);
    }
    if (usable) {
      held.runs[port] = std::move(locks);  // the locks stay held
      return port;
    }
    for (const int lock : locks) close(lock);  // a run cut short keeps none of its ports
  }
  return 0;
}

// Gives back the run that starts at `port` (from freeLoopbackPortRun or
// freeLoopbackPort) once nothing the test made is bound to it any more; until
// then, or without this call, the run stays reserved until the process ends.
inline void releaseLoopbackPort(uint16_t port) {
  free_port_detail::HeldRuns& held = free_port_detail::heldRuns();
  const std::lock_guard guard(held.lock);
  const auto found = held.runs.find(port);
  if (found == held.runs.end()) return;
  for (const int lock : found->second) close(lock);
  held.runs.erase(found);
}

// `type` (SOCK_STREAM, SOCK_DGRAM) is the kind the caller means to use; the
// port is free for both. A UDP port is taken as a voice port, with room
// behind it for the servers made after the first.
inline uint16_t freeLoopbackPort(int type) {
  return freeLoopbackPortRun(type == SOCK_DGRAM ? free_port_detail::kVoicePortRoom : 1);
}
