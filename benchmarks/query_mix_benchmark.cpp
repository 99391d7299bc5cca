// ServerQuery under mixed load, as an administrator's tools meet it: a
// running kl3server with --channels channels and --voice voice clients in
// (kept alive as idle clients are), while --raw raw sessions, --ssh SSH
// sessions (no terminal) and --http HTTP clients (one API key, one
// connection per request, as curl makes them) each send a command from a
// cycle of channellist, clientlist, serverinfo and whoami, wait for its
// answer and then --think milliseconds, for --seconds. Prints per transport
// the requests, those not answered within 30 s, and the latency at p50, p99
// and the largest, then the ratios of the HTTP and SSH p99 to the raw one.
//
//   bench_query_mix [--raw=N] [--ssh=N] [--http=N] [--voice=N] [--channels=N] [--seconds=S] [--think=MS]
//                   [--query-pool=N] [--program=PATH]
//
// --query-pool sets the server's query_pool_size (its default otherwise).
//
// The server is started from this program's own folder (build/bin) with a
// test version key; its SQL scripts come from the source tree (KL3_SOURCE_DIR
// overrides the tree this program was built from).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_arguments.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "support/ssh_test_client.h"
#include "voice_bench_support.h"

namespace {

using namespace voice_bench;

struct Settings {
  int raw = 150;
  int ssh = 0;
  int http = 50;
  int voice = 90;
  int channels = 100;
  double seconds = 30;
  int thinkMs = 200;
  int queryPool = 0;  // 0: the server's default
  std::string program = "kl3server";
};

constexpr int kNoReplyMs = 30000;
const char* const kCommands[] = {"channellist", "clientlist", "serverinfo", "whoami"};

// Latencies of one transport's requests, in ms; -1 for no reply in time.
struct Latencies {
  std::mutex lock;
  std::vector<double> ms;
  void add(double value) {
    std::lock_guard guard(lock);
    ms.push_back(value);
  }
};

// One HTTP request on a connection of its own; the milliseconds to the whole
// answer, or -1 when none came within kNoReplyMs.
double httpRequest(uint16_t port, const std::string& key, const std::string& command) {
  const auto start = Clock::now();
  const int fd = connectLoopback(port);
  if (fd < 0) return -1;
  const std::string request =
      "GET /" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " + key + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  bool answered = false;
  for (;;) {
    const int left =
        kNoReplyMs -
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, left) != 1) break;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      answered = got == 0;  // the server closes after the answer
      break;
    }
  }
  ::close(fd);
  return answered ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// A session of lines ending "\n\r" (raw TCP, or SSH without a terminal)
// that waits on its connection alone, so the latency it measures is the
// server's, not a polling pause of its own.
class LineSession {
 public:
  virtual ~LineSession() = default;

  // The answer through its result line; false when none came in `patienceMs`.
  bool command(const std::string& line, int patienceMs = kNoReplyMs) {
    return sendText(line + "\n") && readThrough("error id=", patienceMs);
  }

 protected:
  virtual bool sendText(const std::string& text) = 0;
  // Appends what arrives within `ms` to `into`; false on an error, the end,
  // or nothing in time.
  virtual bool receive(std::string& into, int ms) = 0;

  bool readThrough(const std::string& marker, int patienceMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
      const size_t at = m_buffer.find(marker);
      const size_t end = at == std::string::npos ? at : m_buffer.find("\n\r", at);
      if (end != std::string::npos) {
        m_buffer.erase(0, end + 2);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !receive(m_buffer, static_cast<int>(left))) return false;
    }
  }

 private:
  std::string m_buffer;
};

class RawSession final : public LineSession {
 public:
  explicit RawSession(uint16_t port) : m_fd(connectLoopback(port)) { readThrough("Welcome", kNoReplyMs); }
  ~RawSession() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

 private:
  bool sendText(const std::string& text) override {
    return m_fd >= 0 && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool receive(std::string& into, int ms) override {
    pollfd ready{m_fd, POLLIN, 0};
    if (m_fd < 0 || ::poll(&ready, 1, ms) != 1) return false;
    char chunk[16384];
    const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    into.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int m_fd;
};

// An SSH session logged in with a password, its shell without a terminal
// (raw lines, as scripts use it).
class SshSession final : public LineSession {
 public:
  SshSession(uint16_t port, const std::string& user, const std::string& password) : m_client(port, user) {
    if (!m_client.connected) fail("ssh: no connection");
    if (m_client.login(password) != SSH_AUTH_SUCCESS) fail("ssh login refused");
    if (!m_client.shell()) fail("ssh shell refused");
    readThrough("Welcome", kNoReplyMs);
  }

 private:
  bool sendText(const std::string& text) override { return m_client.send(text); }
  bool receive(std::string& into, int ms) override {
    const bool open = m_client.readSome(ms);
    into += m_client.received;
    m_client.received.clear();
    return open;
  }

  SshTestClient m_client;
};

// One command of a line session; the milliseconds to its answer, -1 for
// none in time.
double lineRequest(LineSession& query, const std::string& command) {
  const auto start = Clock::now();
  if (!query.command(command)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* transport, Latencies& latencies, double& p99) {
  std::vector<double> answered;
  size_t unanswered = 0;
  for (double ms : latencies.ms) {
    if (ms < 0) {
      ++unanswered;
    } else {
      answered.push_back(ms);
    }
  }
  std::sort(answered.begin(), answered.end());
  auto at = [&](double p) {
    return answered.empty()
               ? 0.0
               : answered[std::min(answered.size() - 1, static_cast<size_t>(p * static_cast<double>(answered.size())))];
  };
  p99 = at(0.99);
  std::printf("%-6s %9zu %11zu %10.1f %10.1f %10.1f\n", transport, latencies.ms.size(), unanswered, at(0.5), p99,
              answered.empty() ? 0.0 : answered.back());
}

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return optionValue(arg, name); };
    if (auto v = value("--raw")) {
      s.raw = std::atoi(v->c_str());
    } else if (auto sh = value("--ssh")) {
      s.ssh = std::atoi(sh->c_str());
    } else if (auto h = value("--http")) {
      s.http = std::atoi(h->c_str());
    } else if (auto c = value("--voice")) {
      s.voice = std::atoi(c->c_str());
    } else if (auto ch = value("--channels")) {
      s.channels = std::atoi(ch->c_str());
    } else if (auto sec = value("--seconds")) {
      s.seconds = std::atof(sec->c_str());
    } else if (auto t = value("--think")) {
      s.thinkMs = std::atoi(t->c_str());
    } else if (auto q = value("--query-pool")) {
      s.queryPool = std::atoi(q->c_str());
    } else if (auto p = value("--program")) {
      s.program = programBesideThisOne(*p);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--raw=N] [--ssh=N] [--http=N] [--voice=N] [--channels=N] [--seconds=S] [--think=MS] "
                   "[--query-pool=N] [--program=PATH]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (s.raw < 1 || s.raw > 500 || s.ssh < 0 || s.ssh > 500 || s.http < 1 || s.http > 500 || s.voice < 0 ||
      s.voice > 500 || s.channels < 0 || s.channels > 2000 || s.seconds <= 0 || s.thinkMs < 0) {
    std::fprintf(stderr, "raw and http sessions 1 to 500, ssh 0 to 500, voice clients 0 to 500, channels 0 to 2000\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its server with it
  const Settings settings = parseArguments(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  registerTomcryptForTests(rijndaelDescriptor());
  startProcessCrypto(Cryptlib());

  std::vector<std::string> parameters{"query_buffer_mb=100"};
  if (settings.queryPool > 0) parameters.push_back("query_pool_size=" + std::to_string(settings.queryPool));
  RunningServer server(settings.voice + settings.raw + settings.ssh + settings.http + 8, settings.program, parameters);
  QueryLine admin(server.process->queryPort());
  admin.command("login serveradmin " + server.adminPassword);
  admin.command("use sid=1");
  // Query sessions of this run are not throttled as a flood would be.
  admin.command("instanceedit serverinstance_serverquery_flood_commands=100000");
  for (int c = 0; c < settings.channels; ++c)
    admin.command("channelcreate channel_name=load" + std::to_string(c) + " channel_flag_permanent=1");
  std::smatch found;
  const std::string made = admin.command("apikeyadd scope=manage");
  if (!std::regex_search(made, found, std::regex("apikey=(\\S+)"))) fail("apikeyadd: " + made);
  const std::string key = found[1];

  IdleClients voice;
  for (int i = 0; i < settings.voice; ++i)
    voice.add(joinClient(server, listenerAddress(i), "voice" + std::to_string(i), randomSlot()), i, false);
  std::printf(
      "%d channels, %d voice clients in; %d raw, %d SSH sessions and %d HTTP clients for %.0f s, %d ms between "
      "a reply and the next command, %u cores, load %s\n",
      settings.channels, settings.voice, settings.raw, settings.ssh, settings.http, settings.seconds, settings.thinkMs,
      std::thread::hardware_concurrency(), loadAverages().c_str());

  const uint16_t queryPort = server.process->queryPort();
  const uint16_t httpPort = server.process->httpPort();
  const uint16_t sshPort = server.process->sshPort();
  // SSH sessions log in before the clock starts: their handshakes are not
  // part of the load.
  std::vector<std::unique_ptr<SshSession>> sshSessions;
  for (int s = 0; s < settings.ssh; ++s) {
    sshSessions.push_back(std::make_unique<SshSession>(sshPort, "serveradmin", server.adminPassword));
    sshSessions.back()->command("use sid=1");
  }
  const auto end = Clock::now() + std::chrono::duration<double>(settings.seconds);
  Latencies raw, ssh, http;
  std::vector<std::thread> workers;
  auto cycle = [&](LineSession& query, Latencies& into, size_t first) {
    for (size_t n = first; Clock::now() < end; ++n) {
      into.add(lineRequest(query, kCommands[n % std::size(kCommands)]));
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.thinkMs));
    }
  };
  for (int r = 0; r < settings.raw; ++r) {
    workers.emplace_back([&, r] {
      RawSession query(queryPort);
      query.command("login serveradmin " + server.adminPassword);
      query.command("use sid=1");
      cycle(query, raw, static_cast<size_t>(r));
    });
  }
  for (int s = 0; s < settings.ssh; ++s) {
    workers.emplace_back([&, s] { cycle(*sshSessions[static_cast<size_t>(s)], ssh, static_cast<size_t>(s)); });
  }
  for (int h = 0; h < settings.http; ++h) {
    workers.emplace_back([&, h] {
      for (size_t n = static_cast<size_t>(h); Clock::now() < end; ++n) {
        http.add(httpRequest(httpPort, key, kCommands[n % std::size(kCommands)]));
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.thinkMs));
      }
    });
  }
  for (auto& t : workers) t.join();
  sshSessions.clear();
  voice.stop();

  std::printf("%-6s %9s %11s %10s %10s %10s\n", "query", "requests", "no reply", "p50 ms", "p99 ms", "max ms");
  double rawP99 = 0, sshP99 = 0, httpP99 = 0;
  report("raw", raw, rawP99);
  if (settings.ssh > 0) report("ssh", ssh, sshP99);
  report("http", http, httpP99);
  std::printf("ratio p99 http / raw: %.2f\n", rawP99 > 0 ? httpP99 / rawP99 : 0);
  if (settings.ssh > 0) std::printf("ratio p99 ssh / raw: %.2f\n", rawP99 > 0 ? sshP99 / rawP99 : 0);
  stopProcessCrypto();
  return 0;
}
