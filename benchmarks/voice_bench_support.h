// What the voice benchmarks share: loopback sockets and the addresses their
// clients use, the plain UDP relay they compare the server with, the CPU time
// of a process or thread, the CPUs the measured system and the benchmark's own
// threads are kept on, a running kl3server with room for the clients of a
// case, clients joined to it, and a thread that keeps joined clients alive
// as idle clients are.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/query_line.h"
#include "app/server_process.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/packet/packet_types.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"

namespace voice_bench {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "voice benchmark: %s\n", what.c_str());
  std::exit(1);
}

// Room for a burst of every listener's copies.
inline void widenReceiveBuffer(int fd) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Listener addresses: two per loopback address from 127.0.0.3 on, so no
// address gathers more join flood points than a few joins in a second.
inline std::string listenerAddress(int index) {
  return "127.0." + std::to_string((3 + index / 2) / 256) + "." + std::to_string((3 + index / 2) % 256);
}
// Speakers the same way, from 127.0.8.1 on.
inline std::string speakerAddress(int index) { return "127.0.8." + std::to_string(1 + index / 2); }

inline int boundSocket(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

inline sockaddr_in socketAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// Profiling only the forwarding windows: with KL3_BENCH_PROFILE_CONTROL
// naming perf's control fifo (perf record -D -1 --control=fifo:PATH ...),
// each window a benchmark measures opens the recording and closes it after,
// so joins and set-up stay out of the profile. Nothing happens without it.
inline void profileWindow(bool open) {
  const char* path = std::getenv("KL3_BENCH_PROFILE_CONTROL");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  const char* command = open ? "enable\n" : "disable\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, command, std::strlen(command));
  ::close(fd);
}

// Names the calling thread (at most 15 letters), so a profile tells the
// relay from the benchmark's receive loop.
inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The CPUs of the system under test (a kl3server process, the relay's
// thread) and those of the benchmark's own threads (clients, speakers,
// listeners, the administrator), once split apart by pinApart(). Apart, a
// busy client thread never takes the CPU a forwarding thread was woken on,
// and both systems of a run get the same CPUs.
struct CpuSplit {
  bool on = false;
  cpu_set_t system{};
  cpu_set_t bench{};
  int systemCount = 0;
  int benchCount = 0;
};
inline CpuSplit& cpuSplit() {
  static CpuSplit split;
  return split;
}

// Splits the CPUs this process may run on: the first half (rounded up) for
// the system under test, the rest for the benchmark, to which the calling
// thread moves (and with it every thread it starts from then on). Call it
// from main before any other thread starts. False, and nothing pinned, with
// fewer than two CPUs.
inline bool pinApart() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int count = CPU_COUNT(&allowed);
  if (count < 2) return false;
  CpuSplit& split = cpuSplit();
  CPU_ZERO(&split.system);
  CPU_ZERO(&split.bench);
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && seen < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, seen < (count + 1) / 2 ? &split.system : &split.bench);
    ++seen;
  }
  if (sched_setaffinity(0, sizeof split.bench, &split.bench) != 0) return false;
  split.systemCount = CPU_COUNT(&split.system);
  split.benchCount = CPU_COUNT(&split.bench);
  split.on = true;
  return true;
}

// What the heading of a run says of the split.
inline std::string cpuSplitText() {
  const CpuSplit& split = cpuSplit();
  if (!split.on) return "no CPU pinning";
  return "pinned: system under test on " + std::to_string(split.systemCount) + " CPUs, benchmark on " +
         std::to_string(split.benchCount);
}

// Moves the calling thread to the system's CPUs (no-op unless split).
inline void runOnSystemCpus() {
  const CpuSplit& split = cpuSplit();
  if (split.on) pthread_setaffinity_np(pthread_self(), sizeof split.system, &split.system);
}

// While it lives, the calling thread runs on the system's CPUs, so a process
// it starts inherits them; then it goes back to the benchmark's.
class OnSystemCpus {
 public:
  OnSystemCpus() { runOnSystemCpus(); }
  ~OnSystemCpus() {
    const CpuSplit& split = cpuSplit();
    if (split.on) pthread_setaffinity_np(pthread_self(), sizeof split.bench, &split.bench);
  }
  OnSystemCpus(const OnSystemCpus&) = delete;
  OnSystemCpus& operator=(const OnSystemCpus&) = delete;
};

inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time a process's threads spend from the meter's start on, from
// each thread's run time (nanoseconds, /proc/<pid>/task/<tid>/schedstat). A
// thread that ends meanwhile takes its time with it and counts with nothing;
// one that starts meanwhile counts with all of its time. (A sum over the
// threads alive at two moments would go down when a thread ends.)
class ProcessCpuMeter {
 public:
  explicit ProcessCpuMeter(pid_t pid) : m_Pid(pid), m_Start(threadRunTimes(pid)) {}
  double seconds() const {
    unsigned long long ns = 0;
    for (const auto& [tid, now] : threadRunTimes(m_Pid)) {
      const auto started = m_Start.find(tid);
      ns += started == m_Start.end() ? now : now - std::min(now, started->second);
    }
    return static_cast<double>(ns) / 1e9;
  }

 private:
  static std::map<std::string, unsigned long long> threadRunTimes(pid_t pid) {
    std::map<std::string, unsigned long long> times;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      unsigned long long runNs = 0;
      if (stat >> runNs) times[task.path().filename().string()] = runNs;
    }
    return times;
  }

  const pid_t m_Pid;
  const std::map<std::string, unsigned long long> m_Start;
};

// The machine's load averages (1, 5 and 15 minutes) as printed by the
// benchmarks, so a figure can be read against how busy the machine was.
inline std::string loadAverages() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// A kl3server binary named on the command line (an older build, its SQLite
// plug-in beside it), as ServerProcess takes it: relative to this program's
// folder. The run ends when there is none.
inline std::string programBesideThisOne(const std::string& path) {
  if (!std::filesystem::exists(path)) fail("no program at " + path);
  return std::filesystem::relative(std::filesystem::absolute(path), binDirectory()).string();
}

// The voice data of a benchmark's frame: a marker and two words of the
// benchmark's own (a sequence number, a time, a speaker), padded to the size
// of a small voice frame.
constexpr size_t kFrameSize = 64;
constexpr uint64_t kFrameMarker = 0x6b6c33766f696365ull;

struct FrameWords {
  uint64_t first = 0;
  uint64_t second = 0;
};

inline std::string makeFrame(uint64_t first, uint64_t second) {
  std::string frame(kFrameSize, '\0');
  std::memcpy(frame.data(), &kFrameMarker, 8);
  std::memcpy(frame.data() + 8, &first, 8);
  std::memcpy(frame.data() + 16, &second, 8);
  return frame;
}

// The words of a frame, or nothing for other bytes.
inline std::optional<FrameWords> readFrame(const uint8_t* data, size_t size) {
  uint64_t marker = 0;
  if (size < 24) return std::nullopt;
  std::memcpy(&marker, data, 8);
  if (marker != kFrameMarker) return std::nullopt;
  FrameWords words;
  std::memcpy(&words.first, data + 8, 8);
  std::memcpy(&words.second, data + 16, 8);
  return words;
}

inline bool isServerVoice(const uint8_t* bytes, size_t size) {
  return size >= kServerHeaderSize && (bytes[10] & kTypeMask) == VOICE;
}

// --- the baseline: a plain UDP relay ---

// A socket per client and the relay's own, and its one thread, which copies
// every datagram it reads to each client but its sender, in the clients'
// order, from start to stop: no protocol, no crypto.
class Relay {
 public:
  // `widenOwnBuffer` gives the relay's socket the clients' large receive
  // buffer; without it the relay reads with the system's default, as the
  // server does.
  Relay(const std::vector<std::string>& clientAddresses, bool widenOwnBuffer) {
    m_Relay = boundSocket("127.0.0.1");
    if (widenOwnBuffer) widenReceiveBuffer(m_Relay);
    timeval wake{0, 50000};
    setsockopt(m_Relay, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    for (const std::string& address : clientAddresses) {
      clients.push_back(boundSocket(address));
      widenReceiveBuffer(clients.back());
      m_Targets.push_back(socketAddress(clients.back()));
    }
    address = socketAddress(m_Relay);
    m_Thread = std::thread([this] { run(); });
  }
  ~Relay() {
    stop();
    close(m_Relay);
    for (int fd : clients) close(fd);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Ends the thread; its CPU seconds.
  double stop() {
    m_Stop.store(true);
    if (m_Thread.joinable()) m_Thread.join();
    return m_CpuSeconds;
  }
  // From client `index` to the relay.
  void send(size_t index, const void* data, size_t size) const {
    ::sendto(clients[index], data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  std::vector<int> clients;
  sockaddr_in address{};

 private:
  void run() {
    nameThisThread("udp relay");
    runOnSystemCpus();
    std::array<uint8_t, 2048> buffer{};
    const double cpuAtStart = threadCpuSeconds();
    while (!m_Stop.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          ::recvfrom(m_Relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      for (const sockaddr_in& target : m_Targets) {
        if (target.sin_port == from.sin_port && target.sin_addr.s_addr == from.sin_addr.s_addr) continue;
        ::sendto(m_Relay, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target);
      }
    }
    m_CpuSeconds = threadCpuSeconds() - cpuAtStart;
  }

  int m_Relay = -1;
  std::vector<sockaddr_in> m_Targets;
  std::atomic<bool> m_Stop{false};
  double m_CpuSeconds = 0;  // written by the thread as it ends
  std::thread m_Thread;
};

// --- the real server ---

inline RandomNumberSlot& randomSlot() {
  static RandomNumberSlot* slot = new RandomNumberSlot;
  return *slot;
}

// Answers what waits on the client's socket (acknowledgements, pongs).
inline void drain(protocol_test::ProtocolClient& client) {
  while (auto raw = client.receiveRaw(0)) client.handleDatagram(*raw);
}

// A server of its own for the case, with room for every client: the
// administrator raises virtualserver_maxclients over ServerQuery, and the
// client count at which a channel falls silent with it, so every listener
// still hears the speakers.
struct RunningServer {
  TempDir dir;
  protocol_test::VersionKey key = protocol_test::VersionKey::make();
  std::unique_ptr<ServerProcess> process;
  std::string adminPassword;

  // `program`: the binary, relative to this program's folder; `args`:
  // start settings ("threads_voice_udp=1").
  RunningServer(int clients, const std::string& program, const std::vector<std::string>& args = {}) {
    {
      const OnSystemCpus started;  // the server's threads inherit the system's CPUs
      process = std::make_unique<ServerProcess>(
          dir.path(), args,
          std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)},
          std::vector<std::string>{}, program);
    }
    if (!process->started() || !process->waitUntilRunning()) fail(program + " did not start: " + process->err());
    if (!ServerProcess::waitFor([&] { return serverLogs(dir.path()).find("listening on") != std::string::npos; }))
      fail("the voice port did not open");
    adminPassword = process->waitForAdminPassword();
    if (adminPassword.empty()) fail("no administrator password: " + process->err());
    QueryLine query(process->queryPort());
    for (const std::string& line :
         {"login serveradmin " + adminPassword, std::string("use sid=1"),
          "serveredit virtualserver_maxclients=" + std::to_string(clients + 8) +
              " virtualserver_min_clients_in_channel_before_forced_silence=" + std::to_string(clients + 8)}) {
      const std::string answer = query.command(line);
      if (answer.find("error id=0 ") == std::string::npos) fail(line.substr(0, line.find(' ')) + ": " + answer);
    }
  }
};

// A client from `address` joined to the server's default channel with the
// channel list read; none when the server's answer was not initserver (in
// `answer`, empty when none came within `timeoutMs`) or the list did not
// come.
inline std::unique_ptr<protocol_test::ProtocolClient> tryJoinClient(const RunningServer& server,
                                                                    const std::string& address,
                                                                    const std::string& nickname, RandomNumberSlot& slot,
                                                                    std::string& answer, int timeoutMs = 20000) {
  auto client =
      std::make_unique<protocol_test::ProtocolClient>(address, "127.0.0.1", server.process->voicePort(), slot);
  protocol_test::ClientInitFields fields;
  fields.nickname = nickname;
  answer = protocol_test::joinServer(*client, server.key, fields, timeoutMs);
  if (answer.rfind("initserver ", 0) != 0) return nullptr;
  if (!client->waitForCommand("channellistfinished", 10000)) {
    answer = "no channel list";
    return nullptr;
  }
  return client;
}

// The same, or the run fails.
inline std::unique_ptr<protocol_test::ProtocolClient> joinClient(const RunningServer& server,
                                                                 const std::string& address,
                                                                 const std::string& nickname, RandomNumberSlot& slot) {
  std::string answer;
  auto client = tryJoinClient(server, address, nickname, slot, answer);
  if (!client) {
    // What the server said last, as its log goes with its folder.
    const std::vector<std::string> lines = serverLogLines(server.dir.path());
    std::string tail;
    for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) tail += "\n  " + lines[i];
    fail(nickname + " could not join: " + (answer.empty() ? "no answer" : answer) +
         "; the server's last log lines:" + tail);
  }
  return client;
}

// --- keeping clients alive ---

// One thread that reads a set of sockets (epoll) and hands each datagram,
// with its kernel receive time where the socket was added with timestamps,
// to `onDatagram(index, kernelNs, bytes, size)`; `onTick()` runs about every
// 100 ms. Sockets may be added while it runs; the callbacks run under the
// reader's lock, which `withLock` also takes for outside work on what the
// callbacks use.
class SocketReader {
 public:
  using OnDatagram = std::function<void(size_t index, int64_t kernelNs, const uint8_t* bytes, size_t size)>;

  SocketReader(OnDatagram onDatagram, std::function<void()> onTick)
      : m_OnDatagram(std::move(onDatagram)), m_OnTick(std::move(onTick)) {
    m_Epoll = epoll_create1(0);
    m_Thread = std::thread([this] { run(); });
  }
  ~SocketReader() {
    stop();
    close(m_Epoll);
  }
  void add(int fd, size_t index, bool timestamps) {
    if (timestamps) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    widenReceiveBuffer(fd);
    std::lock_guard lock(m_Lock);
    m_Sockets.push_back(fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = (uint64_t{index} << 32) | (m_Sockets.size() - 1);
    epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &event);
  }
  template <typename Work>
  void withLock(Work work) {
    std::lock_guard lock(m_Lock);
    work();
  }
  void stop() {
    m_Stop.store(true);
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  void run() {
    std::array<epoll_event, 64> events{};
    std::array<uint8_t, 2048> buffer{};
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(timespec))> control{};
    int64_t nextTick = nowNs();
    while (!m_Stop.load(std::memory_order_relaxed)) {
      const int ready = epoll_wait(m_Epoll, events.data(), static_cast<int>(events.size()), 20);
      std::lock_guard lock(m_Lock);
      for (int e = 0; e < ready; ++e) {
        const uint64_t data = events[static_cast<size_t>(e)].data.u64;
        const size_t index = static_cast<size_t>(data >> 32);
        const int fd = m_Sockets[static_cast<size_t>(data & 0xffffffffu)];
        for (;;) {
          iovec vector{buffer.data(), buffer.size()};
          msghdr message{};
          message.msg_iov = &vector;
          message.msg_iovlen = 1;
          message.msg_control = control.data();
          message.msg_controllen = control.size();
          const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
          if (n < 0) break;
          int64_t kernelNs = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            kernelNs = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
          }
          m_OnDatagram(index, kernelNs, buffer.data(), static_cast<size_t>(n));
        }
      }
      if (nowNs() >= nextTick) {
        nextTick = nowNs() + 100000000;
        m_OnTick();
      }
    }
  }

  OnDatagram m_OnDatagram;
  std::function<void()> m_OnTick;
  std::mutex m_Lock;           // held by the thread while it handles what it read
  std::vector<int> m_Sockets;  // guarded by m_Lock
  std::atomic<bool> m_Stop{false};
  int m_Epoll = -1;
  std::thread m_Thread;
};

// The clients a reader keeps alive as idle clients are: every datagram but
// voice is opened and answered, voice is dropped unread (or handed to
// `onVoice` opened), and each client pings once a second.
class IdleClients {
 public:
  using OnVoice = std::function<void(size_t index, int64_t kernelNs, const std::vector<uint8_t>& payload)>;

  explicit IdleClients(OnVoice onVoice = {})
      : m_OnVoice(std::move(onVoice)),
        m_Reader([this](size_t index, int64_t kernelNs, const uint8_t* bytes,
                        size_t size) { onDatagram(index, kernelNs, bytes, size); },
                 [this] { onTick(); }) {}
  ~IdleClients() { m_Reader.stop(); }

  // Takes a joined client; `index` is what onVoice is told.
  void add(std::unique_ptr<protocol_test::ProtocolClient> client, size_t index, bool timestamps) {
    const int fd = client->nativeHandle();
    m_Reader.withLock([&] {
      client->forgetReceived();
      m_Clients.push_back({std::move(client), index, m_Clients.size() % 10});
    });
    m_Reader.add(fd, m_Clients.size() - 1, timestamps);
  }
  void stop() { m_Reader.stop(); }
  // The clients, after stop().
  std::deque<std::unique_ptr<protocol_test::ProtocolClient>> take() {
    std::deque<std::unique_ptr<protocol_test::ProtocolClient>> out;
    for (auto& entry : m_Clients) out.push_back(std::move(entry.client));
    m_Clients.clear();
    return out;
  }

 private:
  struct Entry {
    std::unique_ptr<protocol_test::ProtocolClient> client;
    size_t index;
    size_t pingSlot;  // which tick of the second it pings on
  };

  void onDatagram(size_t at, int64_t kernelNs, const uint8_t* bytes, size_t size) {
    Entry& entry = m_Clients[at];
    const bool voice = isServerVoice(bytes, size);
    if (voice && !m_OnVoice) return;
    entry.client->handleDatagram(std::vector<uint8_t>(bytes, bytes + size));
    if (voice && !entry.client->received().empty())
      m_OnVoice(entry.index, kernelNs, entry.client->received().back().payload);
    entry.client->forgetReceived();
  }
  void onTick() {
    m_Tick = (m_Tick + 1) % 10;
    for (Entry& entry : m_Clients) {
      if (entry.pingSlot == m_Tick) entry.client->sendPing();
    }
  }

  OnVoice m_OnVoice;
  std::deque<Entry> m_Clients;  // guarded by the reader's lock
  size_t m_Tick = 0;            // the reader's thread only
  SocketReader m_Reader;        // last: its thread stops before the rest goes
};

// Opens and answers what waits for a client without keeping or opening
// voice (a speaker between its sends).
inline void drainSkippingVoice(protocol_test::ProtocolClient& client) {
  while (auto raw = client.receiveRaw(0)) {
    if (!isServerVoice(raw->data(), raw->size())) client.handleDatagram(*raw);
  }
  client.forgetReceived();
}

}  // namespace voice_bench
