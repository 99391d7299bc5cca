// Voice forwarding through the real voice port over loopback: 1, 9, 49 or 199
// listeners in one channel of a running kl3server, against a plain UDP relay
// in this process (one thread that copies each datagram to the same listener
// sockets and the other speakers, no protocol, no crypto). Two sets of
// speakers by default: one fast speaker (1,000 packets a second, which
// spreads the cost of keeping clients alive thin) and five at a client's
// pace (50 a second each); --speakers and --rate name one set instead (the
// rate is the speakers' together, taken by each speaker in turn). Both
// systems are fed at the same steady pace and read by the same receive loop;
// each case runs --rounds times (3 by default), kl3server and the relay in
// turn on one joined server, so a change of the machine's load falls on
// both, and prints per round the forwarded datagrams per second, the p50/p99
// send-to-receive time and the CPU time spent per datagram a listener
// received (the whole server process, against the relay's own thread), then
// the median ratios kl3server / relay, so results compare across machines.
// With --decoder each case runs once more through kl3voicehost, the same
// server with a decoder attached to its voice (every forwarded packet is
// also queued for decoding), and prints the ratios decoding / kl3server.
//
// Two more figures on request: --idle-clients=N logs 20 clients and then N
// more in and lets them idle, and prints the server's resident memory per
// client, as the growth over the freshly started server and as the growth
// over the server with the first 20 in (what each further client adds:
// costs paid once for the first clients left out), once it has settled. Several counts
// (--idle-clients=200,500) run one fresh server each and print the ratio of
// the last count's figure to the first's, so a cost per pair of clients shows
// as growth. With --login-rate=R the clients log in concurrently, R a second
// from distinct loopback addresses, the ones already in idling (acknowledging
// and answering pings) meanwhile, as a crowd joining a server does; without
// it they join one at a time, each once the one before is in. --start-time prints the
// time from starting kl3server to an open ServerQuery port, on a fresh and
// on an existing SQLite database (median of three). --no-forwarding leaves
// the forwarding cases out.
//
// --max-rate[=LISTENERS] (49 by default) searches the highest rate the
// listeners get with at most 0.1% loss, raising the speakers' rate step by
// step from --rate, for the relay, for kl3server with one UDP thread and
// with --udp-threads (4 by default), and prints the rates and their ratios
// to the relay's (medians of three rounds). Use several speakers (--speakers=8): one connection is
// always read by one thread.
//
// --program=PATH runs another kl3server binary (an older build, its SQLite
// plug-in beside it) in place of this build's, for figures before and after
// a change. --pin keeps the system under test (the server process, the
// relay's thread) on the first half of the CPUs and this program's clients on
// the others, so neither takes the other's CPUs.
//
// --stalled-clients=N lets N joined clients stop acknowledging (they still
// answer pings) while the administrator sends --notifications server
// messages (3000 by default) that every client is told, and prints the growth
// of the server's resident memory over N times the bound of a client's
// queued commands, and how many of them were disconnected.
//
//   bench_voice_forwarding [--seconds=S] [--rate=PACKETS_PER_SECOND] [--listeners=N,N,...] [--speakers=N]
//                          [--rounds=N] [--decoder] [--idle-clients=N,N,...] [--login-rate=R] [--start-time] [--no-forwarding]
//                          [--max-rate[=LISTENERS]] [--udp-threads=N] [--stalled-clients=N] [--notifications=N]
//                          [--program=PATH] [--pin]
//
// The server is started from this program's own folder (build/bin), a fresh
// one per case, with a test version key; its SQL scripts come from the source
// tree (KL3_SOURCE_DIR overrides the tree this program was built from).

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_arguments.h"
#include "median.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "voice_bench_support.h"

namespace {

using protocol_test::ProtocolClient;
using protocol_test::VoiceClient;
using namespace voice_bench;

// Speakers of a forwarding case and their packets per second together.
struct Scenario {
  int speakers;
  int rate;
};

struct Settings {
  double seconds = 3.0;
  int rate = 1000;  // voice packets per second from all speakers together
  int speakers = 1;
  // One fast speaker, and several at a client's pace (50 packets a second
  // each), unless --speakers or --rate name one.
  std::vector<Scenario> scenarios{{1, 1000}, {5, 250}};
  int rounds = 3;             // of kl3server and the relay in turn per case, on one joined server
  int forwardingThreads = 0;  // UDP threads of the forwarding cases' server; 0: its default
  std::vector<int> listenerCounts{1, 9, 49, 199};
  bool decoder = false;  // also run each case with a decoder attached
  bool forwarding = true;
  std::vector<int> idleCounts;  // empty: no idle-client figure
  int loginRate = 0;            // idle clients logging in per second; 0: one after the other
  bool startTime = false;
  int stalledClients = 0;             // 0: no run of clients that stop acknowledging
  int notifications = 3000;           // server messages told to them
  int maxRateListeners = 0;           // 0: no search for the highest loss-free rate
  int udpThreads = 4;                 // of the several-threads server in that search
  bool pin = false;                   // --pin: the system under test and the benchmark on CPUs apart
  std::string program = "kl3server";  // the server binary, relative to this program's folder
};

// A frame's words: its sequence number and its send time.
struct FrameStamp {
  uint64_t sequence = 0;
  int64_t sentNs = 0;
};

std::string makeStampedFrame(uint64_t sequence, int64_t sentNs) {
  return makeFrame(sequence, static_cast<uint64_t>(sentNs));
}

std::optional<FrameStamp> readStamp(const uint8_t* data, size_t size) {
  const auto words = readFrame(data, size);
  if (!words) return std::nullopt;
  return FrameStamp{words->first, static_cast<int64_t>(words->second)};
}

// One received datagram with the time it was read; its bytes are in the
// recorder's store.
struct Arrival {
  int64_t atNs = 0;
  uint32_t listener = 0;
  size_t offset = 0;
  size_t size = 0;
};

// Reads every listener socket on one thread (epoll) and keeps each datagram
// with its arrival time; nothing is opened or answered until the run is over,
// so the loop costs the same for both systems. `isVoice` tells the voice
// datagrams from the rest (pings, commands) by a glance at their bytes.
class ArrivalRecorder {
 public:
  using VoiceTest = bool (*)(const uint8_t* bytes, size_t size);

  // `keepVoice` false keeps only the datagrams that are not voice (counted
  // all the same), for runs that only count what arrived.
  ArrivalRecorder(const std::vector<int>& sockets, size_t expected, VoiceTest isVoice, bool keepVoice = true)
      : m_Sockets(sockets), m_IsVoice(isVoice), m_KeepVoice(keepVoice) {
    if (keepVoice) {
      m_Arrivals.reserve(expected + expected / 4 + 64);
      m_Bytes.reserve(m_Arrivals.capacity() * 128);
    }
    m_Epoll = epoll_create1(0);
    for (size_t i = 0; i < sockets.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(m_Epoll, EPOLL_CTL_ADD, sockets[i], &event);
    }
    m_Thread = std::thread([this] { run(); });
  }
  ~ArrivalRecorder() {
    stop();
    close(m_Epoll);
  }
  // Ends the loop; the arrivals are complete afterwards.
  const std::vector<Arrival>& stop() {
    m_Stop.store(true);
    if (m_Thread.joinable()) m_Thread.join();
    return m_Arrivals;
  }
  // The bytes of an arrival (after stop()).
  std::vector<uint8_t> bytes(const Arrival& a) const {
    return std::vector<uint8_t>(m_Bytes.begin() + static_cast<ptrdiff_t>(a.offset),
                                m_Bytes.begin() + static_cast<ptrdiff_t>(a.offset + a.size));
  }
  // Voice datagrams read so far.
  size_t voiceCount() const { return m_VoiceCount.load(std::memory_order_relaxed); }

 private:
  void run() {
    nameThisThread("arrivals");
    std::array<epoll_event, 64> events{};
    std::array<uint8_t, 2048> buffer{};
    while (!m_Stop.load(std::memory_order_relaxed)) {
      const int ready = epoll_wait(m_Epoll, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < ready; ++e) {
        const uint32_t listener = events[static_cast<size_t>(e)].data.u32;
        for (;;) {
          const ssize_t n = ::recv(m_Sockets[listener], buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0) break;
          const int64_t at = nowNs();
          const auto size = static_cast<size_t>(n);
          const bool voice = m_IsVoice(buffer.data(), size);
          if (voice) m_VoiceCount.fetch_add(1, std::memory_order_relaxed);
          if (voice && !m_KeepVoice) continue;
          m_Arrivals.push_back({at, listener, m_Bytes.size(), size});
          m_Bytes.insert(m_Bytes.end(), buffer.begin(), buffer.begin() + n);
        }
      }
    }
  }

  std::vector<int> m_Sockets;
  VoiceTest m_IsVoice;
  bool m_KeepVoice;
  // Written by the loop thread until stop().
  std::vector<Arrival> m_Arrivals;
  std::vector<uint8_t> m_Bytes;
  std::atomic<bool> m_Stop{false};
  std::atomic<size_t> m_VoiceCount{0};
  int m_Epoll = -1;
  std::thread m_Thread;
};

// Sends `count` frames at the pace; `send` gets the sequence number and
// stamps the frame itself, right before it is sealed (the speaker of the
// server case encrypts, as a client does) and sent.
template <typename Send>
void sendPacedAt(int rate, uint64_t count, Send send) {
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  const auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + interval * static_cast<int64_t>(i));
    send(i);
  }
}

template <typename Send>
void sendPaced(const Settings& settings, uint64_t count, Send send) {
  sendPacedAt(settings.rate, count, send);
}

// Waits until `expected` voice datagrams arrived or no more came for a while.
void waitForArrivals(const ArrivalRecorder& recorder, size_t expected) {
  size_t seen = recorder.voiceCount();
  auto quietSince = Clock::now();
  while (recorder.voiceCount() < expected && Clock::now() - quietSince < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (recorder.voiceCount() != seen) {
      seen = recorder.voiceCount();
      quietSince = Clock::now();
    }
  }
}

struct CaseResult {
  uint64_t sent = 0;       // measured frames (after the warm-up)
  uint64_t delivered = 0;  // measured frames received, over all listeners
  double datagramsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double cpuUsPerDatagram = 0;  // forwarding CPU time per voice datagram received
};

double perDatagramUs(double cpuSeconds, size_t datagrams) {
  return datagrams > 0 ? cpuSeconds * 1e6 / static_cast<double>(datagrams) : 0;
}

// Latencies of the measured frames (sequence >= warmUp) and the rate they
// arrived at, from the first measured send to the last measured arrival.
struct Tally {
  uint64_t warmUp = 0;
  std::vector<int64_t> latencies;
  int64_t firstSentNs = INT64_MAX;
  int64_t lastArrivalNs = 0;

  void add(const FrameStamp& stamp, int64_t arrivalNs) {
    if (stamp.sequence < warmUp) return;
    latencies.push_back(arrivalNs - stamp.sentNs);
    firstSentNs = std::min(firstSentNs, stamp.sentNs);
    lastArrivalNs = std::max(lastArrivalNs, arrivalNs);
  }
  CaseResult result(uint64_t measuredSent) {
    CaseResult r;
    r.sent = measuredSent;
    r.delivered = latencies.size();
    if (latencies.empty()) return r;
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
      const size_t at = std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())));
      return static_cast<double>(latencies[at]) / 1000.0;
    };
    r.p50Us = percentile(0.50);
    r.p99Us = percentile(0.99);
    const double span = static_cast<double>(lastArrivalNs - firstSentNs) / 1e9;
    r.datagramsPerSecond = span > 0 ? static_cast<double>(r.delivered) / span : 0;
    return r;
  }
};

// --- the baseline: a plain UDP relay ---

bool isRelayedFrame(const uint8_t* bytes, size_t size) { return readStamp(bytes, size).has_value(); }

// The relay's clients: the listeners first, then the speakers (who hear
// each other, as in the channel).
struct RelayCase {
  size_t listenerCount;
  size_t speakerCount;
  Relay relay;

  RelayCase(int speakers, int listeners, bool widenOwnBuffer)
      : listenerCount(static_cast<size_t>(listeners)),
        speakerCount(static_cast<size_t>(speakers)),
        relay(addresses(speakers, listeners), widenOwnBuffer) {}
  std::vector<int> listenerSockets() const {
    return std::vector<int>(relay.clients.begin(), relay.clients.begin() + static_cast<ptrdiff_t>(listenerCount));
  }
  // Frame `sequence` from the speakers in turn.
  void send(uint64_t sequence) {
    const std::string frame = makeStampedFrame(sequence, nowNs());
    relay.send(listenerCount + sequence % speakerCount, frame.data(), frame.size());
  }

 private:
  static std::vector<std::string> addresses(int speakers, int listeners) {
    std::vector<std::string> list;
    for (int i = 0; i < listeners; ++i) list.push_back(listenerAddress(i));
    for (int i = 0; i < speakers; ++i) list.push_back(speakerAddress(i));
    return list;
  }
};

CaseResult runRelay(const Settings& settings, int listeners, uint64_t count, uint64_t warmUp) {
  RelayCase relayCase(settings.speakers, listeners, true);
  Relay& relay = relayCase.relay;
  ArrivalRecorder recorder(relayCase.listenerSockets(), count * static_cast<size_t>(listeners), isRelayedFrame);
  profileWindow(true);
  sendPaced(settings, count, [&](uint64_t sequence) { relayCase.send(sequence); });
  waitForArrivals(recorder, count * static_cast<size_t>(listeners));
  profileWindow(false);
  const size_t voiceDatagrams = recorder.voiceCount();
  const std::vector<Arrival>& arrivals = recorder.stop();
  const double relayCpuSeconds = relay.stop();

  Tally tally;
  tally.warmUp = warmUp;
  for (const Arrival& a : arrivals) {
    const std::vector<uint8_t> bytes = recorder.bytes(a);
    if (auto stamp = readStamp(bytes.data(), bytes.size())) tally.add(*stamp, a.atNs);
  }
  CaseResult result = tally.result((count - warmUp) * static_cast<uint64_t>(listeners));
  result.cpuUsPerDatagram = perDatagramUs(relayCpuSeconds, voiceDatagrams);
  return result;
}

// --- the real server ---

// A running server with the speakers and listeners of a case joined to its
// default channel.
struct JoinedServer {
  RunningServer server;
  std::vector<std::unique_ptr<ProtocolClient>> clients;  // the speakers, then the listeners
  std::vector<VoiceClient> voices;                       // one per speaker
  std::vector<uint16_t> speakerIds;
  std::vector<int> listenerSockets;
  size_t speakers;

  // `program`: kl3server, or kl3voicehost for the server with a decoder.
  JoinedServer(int speakerCount, int listeners, const std::string& program, const std::vector<std::string>& args)
      : server(listeners + speakerCount, program, args), speakers(static_cast<size_t>(speakerCount)) {
    for (size_t i = 0; i < speakers; ++i) join(speakerAddress(static_cast<int>(i)), "speaker" + std::to_string(i));
    for (int i = 0; i < listeners; ++i) join(listenerAddress(i), "listener" + std::to_string(i));
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settle) {
      for (auto& c : clients) drain(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < speakers; ++i) {
      voices.emplace_back(*clients[i]);
      speakerIds.push_back(clients[i]->clientId());
    }
    for (size_t i = speakers; i < clients.size(); ++i) {
      listenerSockets.push_back(clients[i]->nativeHandle());
      widenReceiveBuffer(listenerSockets.back());
    }
  }

  // Frame `sequence` of a round from the speakers in turn; the speakers'
  // voice packet ids go on from round to round.
  void send(uint64_t sequence) {
    voices[sequence % speakers].sendVoice(static_cast<uint16_t>((sent + sequence) / speakers), 4,
                                          makeStampedFrame(sequence, nowNs()));
  }
  uint64_t sent = 0;  // frames of the rounds before

  // Answers what waits for every client (pings above all) without opening
  // voice, so no client times out over the rounds.
  void keepAlive() {
    for (auto& c : clients) drainSkippingVoice(*c);
  }

 private:
  void join(const std::string& address, const std::string& nickname) {
    auto client = joinClient(server, address, nickname, randomSlot());
    // The ones already in keep acknowledging the announcements.
    for (auto& other : clients) drain(*other);
    clients.push_back(std::move(client));
  }
};

// One round of `count` frames through a joined server.
CaseResult runServer(const Settings& settings, JoinedServer& joined, uint64_t count, uint64_t warmUp) {
  const int listeners = static_cast<int>(joined.listenerSockets.size());
  const std::vector<std::unique_ptr<ProtocolClient>>& clients = joined.clients;
  const size_t speakers = joined.speakers;
  ArrivalRecorder recorder(joined.listenerSockets, count * static_cast<size_t>(listeners), isServerVoice);
  const ProcessCpuMeter serverCpu(joined.server.process->pid());
  profileWindow(true);
  sendPaced(settings, count, [&](uint64_t sequence) { joined.send(sequence); });
  waitForArrivals(recorder, count * static_cast<size_t>(listeners));
  profileWindow(false);
  const double serverCpuSeconds = serverCpu.seconds();
  const size_t voiceDatagrams = recorder.voiceCount();
  const std::vector<Arrival>& arrivals = recorder.stop();

  // Opened only now: each listener's copies in arrival order, as its client
  // would have read them.
  Tally tally;
  tally.warmUp = warmUp;
  for (const Arrival& a : arrivals) {
    ProtocolClient& listener = *clients[a.listener + speakers];
    const std::vector<uint8_t> raw = recorder.bytes(a);
    if (raw.size() < kServerHeaderSize || (raw[10] & kTypeMask) != VOICE) {
      listener.handleDatagram(raw);
      continue;
    }
    listener.clearReceived();
    listener.handleDatagram(raw);
    if (listener.received().empty()) continue;
    const std::vector<uint8_t>& payload = listener.received().back().payload;
    // Voice packet id (2), talker (2), codec (1), then the frame.
    if (payload.size() < 5) continue;
    const auto talker = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
    if (std::find(joined.speakerIds.begin(), joined.speakerIds.end(), talker) == joined.speakerIds.end()) continue;
    if (auto stamp = readStamp(payload.data() + 5, payload.size() - 5)) tally.add(*stamp, a.atNs);
  }
  CaseResult result = tally.result((count - warmUp) * static_cast<uint64_t>(listeners));
  result.cpuUsPerDatagram = perDatagramUs(serverCpuSeconds, voiceDatagrams);
  joined.sent += count;
  return result;
}

// --- the highest rate without loss ---

// The offered rate goes up by a fifth per step of kStepSeconds until the
// listeners lose more than kLossLimit of a step's copies, or the packet ids
// of one run are used up (the last step's rate is then a lower bound).
constexpr double kStepSeconds = 0.5;
constexpr double kRateStep = 1.2;
constexpr double kLossLimit = 0.001;
constexpr uint64_t kPacketBudget = 60000;

struct MaxRate {
  double datagramsPerSecond = 0;  // forwarded to the listeners at the last step without loss
  int packetsPerSecond = 0;       // offered by the speakers then
};

// `step(rate, first, count)` offers `count` frames from sequence `first` at
// `rate` and returns the voice datagrams the listeners received.
template <typename Step>
MaxRate rampRate(const Settings& settings, int listeners, Step step) {
  MaxRate best;
  uint64_t sequence = 0;
  for (double rate = settings.rate;; rate *= kRateStep) {
    const auto count = static_cast<uint64_t>(rate * kStepSeconds);
    if (sequence + count > kPacketBudget) {
      std::printf("    packet ids of the run used up: the rate is a lower bound\n");
      return best;
    }
    const size_t expected = count * static_cast<size_t>(listeners);
    const size_t received = step(static_cast<int>(rate), sequence, count);
    sequence += count;
    const double loss = 1.0 - static_cast<double>(received) / static_cast<double>(expected);
    std::printf("    %7.0f packets/s offered, %9.0f datagrams/s to listeners: loss %.3f%%\n", rate, rate * listeners,
                100.0 * loss);
    if (loss > kLossLimit) return best;
    best.packetsPerSecond = static_cast<int>(rate);
    best.datagramsPerSecond = rate * listeners;
  }
}

MaxRate maxRateOfRelay(const Settings& settings, int listeners) {
  RelayCase relayCase(settings.speakers, listeners, false);
  return rampRate(settings, listeners, [&](int rate, uint64_t first, uint64_t count) {
    ArrivalRecorder recorder(relayCase.listenerSockets(), 0, isRelayedFrame, false);
    sendPacedAt(rate, count, [&](uint64_t i) { relayCase.send(first + i); });
    waitForArrivals(recorder, count * static_cast<size_t>(listeners));
    recorder.stop();
    return recorder.voiceCount();
  });
}

MaxRate maxRateOfServer(const Settings& settings, int listeners, int udpThreads) {
  JoinedServer joined(settings.speakers, listeners, settings.program,
                      {"threads_voice_udp=" + std::to_string(udpThreads)});
  return rampRate(settings, listeners, [&](int rate, uint64_t first, uint64_t count) {
    ArrivalRecorder recorder(joined.listenerSockets, 0, isServerVoice, false);
    sendPacedAt(rate, count, [&](uint64_t i) { joined.send(first + i); });
    waitForArrivals(recorder, count * static_cast<size_t>(listeners));
    const std::vector<Arrival>& others = recorder.stop();
    // Pings and commands answered between steps, so every client stays.
    for (const Arrival& a : others) joined.clients[a.listener + joined.speakers]->handleDatagram(recorder.bytes(a));
    for (size_t i = 0; i < joined.speakers; ++i) drain(*joined.clients[i]);
    return recorder.voiceCount();
  });
}

// --- memory per idle client and start time ---

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Answers what waits for each client and forgets it (an idle client keeps
// nothing of what it is told).
void drainAndForget(std::vector<std::unique_ptr<ProtocolClient>>& clients) {
  for (auto& c : clients) {
    drain(*c);
    c->forgetReceived();
  }
}

// Drains every client for `duration`, so none times out while others wait.
void keepAlive(std::vector<std::unique_ptr<ProtocolClient>>& clients, std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    drainAndForget(clients);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Keeps the clients alive until the server's resident memory has settled
// and returns it. After a crowd logs in, the server still works through the
// joins' notifications (each held until acknowledged) for a while, so a
// figure taken at a fixed time mixes the burst into the idle state. At least
// 12 s pass (the housekeeping's return of freed heap acts once use has
// stopped growing between two looks, which older builds, run with
// --program, took only every 5 s); then it is settled once it has not fallen
// by more than 1% over the last 5 s, or after 90 s.
long settledResidentKiB(pid_t pid, std::vector<std::unique_ptr<ProtocolClient>>& clients) {
  constexpr size_t kWindow = 5;  // samples, one a second
  std::vector<long> samples;
  for (int second = 1; second <= 90; ++second) {
    keepAlive(clients, std::chrono::milliseconds(1000));
    samples.push_back(residentKiB(pid));
    if (second < 12 || samples.size() <= kWindow) continue;
    const long before = samples[samples.size() - 1 - kWindow];
    if (samples.back() * 100 >= before * 99) break;
  }
  return samples.back();
}

struct IdleResult {
  long baseKiB = 0;             // the started server
  long warmKiB = 0;             // with the first clients logged in (settled)
  long loadedKiB = 0;           // with those and the count's clients (settled)
  double kibPerClient = 0;      // (loaded - base) / (first + count)
  double kibPerWarmClient = 0;  // (loaded - warm) / count
};

// Joins one idle client or fails the run.
std::unique_ptr<ProtocolClient> joinIdleClient(const RunningServer& server, int index, RandomNumberSlot& slot) {
  auto client = joinClient(server, listenerAddress(index), "idle" + std::to_string(index), slot);
  client->forgetReceived();
  return client;
}

// `count` clients (loopback addresses from `firstIndex` on) log in at
// `rate` a second, concurrently: login i is due
// i / rate seconds after the start and is taken by whichever worker is free
// then; each worker keeps its own clients alive between logins. Returns
// every client (after the last login), those in `already` first; the first
// worker keeps those alive too.
std::vector<std::unique_ptr<ProtocolClient>> joinConcurrently(const RunningServer& server, int firstIndex, int count,
                                                              int rate,
                                                              std::vector<std::unique_ptr<ProtocolClient>> already) {
  // Enough workers that logins due while others are still handshaking
  // start on time.
  constexpr int kWorkers = 16;
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  std::atomic<int> nextLogin{0};
  std::atomic<int> joined{0};
  std::vector<std::vector<std::unique_ptr<ProtocolClient>>> owned(kWorkers);
  owned[0] = std::move(already);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      RandomNumberSlot slot;
      std::vector<std::unique_ptr<ProtocolClient>>& mine = owned[static_cast<size_t>(w)];
      while (joined.load() < count) {
        int due = nextLogin.load();
        const bool take =
            due < count && Clock::now() >= start + interval * due && nextLogin.compare_exchange_strong(due, due + 1);
        if (take) {
          mine.push_back(joinIdleClient(server, firstIndex + due, slot));
          joined.fetch_add(1);
        }
        drainAndForget(mine);
        if (!take) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : workers) t.join();
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (auto& list : owned) {
    for (auto& c : list) clients.push_back(std::move(c));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %d clients logged in concurrently in %.1f s (%.1f a second asked)\n", count, seconds,
              static_cast<double>(rate));
  return clients;
}

// The first clients log in the way the count's will and idle: what serving
// clients costs once (the code of the login, join and notification paths
// paged in, the stacks and malloc arenas of the threads that serve them,
// hash tables and lists past their first sizes) is paid by them. One
// client alone leaves part of it to the crowd: it is told of no other
// client and its login runs on one thread.
constexpr int kFirstClients = 20;

// kFirstClients log in first and idle; then `count` clients log in (at
// `loginRate` a second concurrently, or one after the other when 0) and
// idle. The growth of the server's resident memory per client, over the
// started server and over the server with the first clients in: the first
// figure also spreads the costs paid once over the clients, the second is
// what each further client adds.
IdleResult runIdleClients(int count, int loginRate, const std::string& program) {
  RunningServer server(kFirstClients + count, program);
  const pid_t pid = server.process->pid();
  IdleResult result;
  result.baseKiB = residentKiB(pid);
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  // `n` more clients from loopback address `firstIndex` on, as asked.
  const auto join = [&](int firstIndex, int n) {
    if (loginRate > 0) {
      clients = joinConcurrently(server, firstIndex, n, loginRate, std::move(clients));
      return;
    }
    for (int i = 0; i < n; ++i) {
      clients.push_back(joinIdleClient(server, firstIndex + i, randomSlot()));
      drainAndForget(clients);
    }
  };
  join(count, kFirstClients);
  result.warmKiB = settledResidentKiB(pid, clients);
  join(0, count);
  result.loadedKiB = settledResidentKiB(pid, clients);
  result.kibPerClient = static_cast<double>(result.loadedKiB - result.baseKiB) / (kFirstClients + count);
  result.kibPerWarmClient = static_cast<double>(result.loadedKiB - result.warmKiB) / count;
  return result;
}

// --- clients that stop acknowledging ---

struct StalledResult {
  long baseKiB = 0;        // settled, every client in
  long peakKiB = 0;        // the highest resident memory from the flood on
  int dropped = 0;         // stalled clients the server disconnected
  double dropSeconds = 0;  // from the first message until the last of them left; -1: some stayed
  double sendSeconds = 0;  // until the last message was answered and the wait ended
};

// A text of `length` letters that hardly compresses.
std::string noisyText(size_t length, uint32_t& seed) {
  std::string text(length, 'a');
  for (char& letter : text) {
    seed = seed * 1103515245u + 12345u;
    letter = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return text;
}

// `count` clients join and then stop acknowledging (they still answer
// pings, as a client that is alive but slow does), one more keeps
// acknowledging; then the administrator sends `notifications` server
// messages of 900 letters as fast as ServerQuery answers, each told to
// every client. The server's resident memory before and at its highest,
// and how many of the stalled clients it disconnected within 40 s of the
// first message.
StalledResult runStalledClients(int count, int notifications, const std::string& program) {
  RunningServer server(count + 1, program);
  const pid_t pid = server.process->pid();
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i <= count; ++i) {
    clients.push_back(joinIdleClient(server, i, randomSlot()));
    drainAndForget(clients);
  }
  StalledResult result;
  result.baseKiB = settledResidentKiB(pid, clients);
  IdleClients idle;
  for (int i = 0; i < count; ++i) clients[static_cast<size_t>(i)]->withholdAcks = true;
  for (size_t i = 0; i < clients.size(); ++i) idle.add(std::move(clients[i]), i, false);

  // Voice clients online as `query` lists them.
  auto online = [](QueryLine& query) {
    const std::string list = query.command("clientlist");
    int n = 0;
    for (size_t at = list.find("client_type=0"); at != std::string::npos; at = list.find("client_type=0", at + 1)) ++n;
    return n;
  };
  auto session = [&] {
    auto query = std::make_unique<QueryLine>(server.process->queryPort());
    query->command("login serveradmin " + server.adminPassword);
    query->command("use sid=1");
    return query;
  };
  const auto start = Clock::now();
  // A second session watches memory and the clients from the first message on.
  std::atomic<bool> watching{true};
  std::atomic<long> peak{result.baseKiB};
  std::atomic<int> stillOnline{count + 1};
  std::atomic<double> allGoneSeconds{-1};
  std::thread watcher([&, watch = session()] {
    while (watching.load()) {
      peak.store(std::max(peak.load(), residentKiB(pid)));
      const int n = online(*watch);
      stillOnline.store(n);
      if (n <= 1 && allGoneSeconds.load() < 0)
        allGoneSeconds.store(std::chrono::duration<double>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::unique_ptr<QueryLine> query = session();
  uint32_t seed = 12345;
  for (int i = 0; i < notifications; ++i) {
    const std::string answer = query->command("sendtextmessage targetmode=3 target=1 msg=" + noisyText(900, seed));
    if (answer.find("error id=0 ") == std::string::npos) fail("sendtextmessage: " + answer);
  }
  // What is left gets up to 40 s from the first message (a resend time-out
  // would end them by then).
  while (stillOnline.load() > 1 && Clock::now() - start < std::chrono::seconds(40))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watching.store(false);
  watcher.join();
  idle.stop();
  result.dropSeconds = allGoneSeconds.load();
  result.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peakKiB = peak.load();
  result.dropped = count + 1 - stillOnline.load();
  return result;
}

// Milliseconds from starting kl3server in `dir` until its ServerQuery port
// accepts; the server is stopped afterwards (after its start-up has ended,
// so the database it leaves is complete).
double timeToQueryPort(const std::filesystem::path& dir) {
  const auto start = Clock::now();
  ServerProcess process(dir, {});
  if (!process.started()) fail("kl3server did not start: " + process.err());
  while (!tcpPortAccepts(process.queryPort())) {
    if (Clock::now() - start > std::chrono::seconds(30)) fail("the ServerQuery port did not open: " + process.err());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!process.waitUntilRunning()) fail("kl3server did not finish starting: " + process.err());
  process.stopWith(SIGTERM);
  return ms;
}

struct StartTimes {
  double freshMs = 0;
  double existingMs = 0;
};

StartTimes runStartTimes() {
  constexpr int kRounds = 3;
  std::vector<double> fresh;
  std::vector<double> existing;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    // The SQL scripts are copied first, so the copy is not timed.
    std::filesystem::copy(sourceSqlDirectory(), dir.path() / "sql", std::filesystem::copy_options::recursive);
    fresh.push_back(timeToQueryPort(dir.path()));
    existing.push_back(timeToQueryPort(dir.path()));
  }
  return {median(fresh), median(existing)};
}

void printRow(int listeners, const char* system, const CaseResult& r) {
  const double loss = r.sent > 0 ? 100.0 * (1.0 - static_cast<double>(r.delivered) / static_cast<double>(r.sent)) : 0;
  std::printf("%9d  %-10s %9llu %9llu %6.2f %12.0f %9.1f %9.1f %12.2f\n", listeners, system,
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.delivered), loss,
              r.datagramsPerSecond, r.p50Us, r.p99Us, r.cpuUsPerDatagram);
}

Settings parseArguments(int argc, char** argv) {
  Settings s;
  bool chosen = false;  // --speakers or --rate: that one scenario
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return optionValue(arg, name); };
    if (auto v = value("--seconds")) {
      s.seconds = std::atof(v->c_str());
    } else if (auto r = value("--rate")) {
      s.rate = std::atoi(r->c_str());
      chosen = true;
    } else if (auto ft = value("--forwarding-threads")) {
      s.forwardingThreads = std::atoi(ft->c_str());
    } else if (auto rr = value("--rounds")) {
      s.rounds = std::atoi(rr->c_str());
    } else if (arg == "--decoder") {
      s.decoder = true;
    } else if (auto n = value("--speakers")) {
      s.speakers = std::atoi(n->c_str());
      chosen = true;
    } else if (auto c = value("--idle-clients")) {
      s.idleCounts = numberList(*c);
    } else if (auto lr = value("--login-rate")) {
      s.loginRate = std::atoi(lr->c_str());
    } else if (arg == "--start-time") {
      s.startTime = true;
    } else if (auto sc = value("--stalled-clients")) {
      s.stalledClients = std::atoi(sc->c_str());
    } else if (auto nn = value("--notifications")) {
      s.notifications = std::atoi(nn->c_str());
    } else if (arg == "--no-forwarding") {
      s.forwarding = false;
    } else if (arg == "--pin") {
      s.pin = true;
    } else if (arg == "--max-rate") {
      s.maxRateListeners = 49;
    } else if (auto m = value("--max-rate")) {
      s.maxRateListeners = std::atoi(m->c_str());
    } else if (auto t = value("--udp-threads")) {
      s.udpThreads = std::atoi(t->c_str());
    } else if (auto l = value("--listeners")) {
      s.listenerCounts = numberList(*l);
    } else if (auto p = value("--program")) {
      s.program = programBesideThisOne(*p);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=S] [--rate=PACKETS_PER_SECOND] [--listeners=N,N,...] [--speakers=N] "
                   "[--rounds=N] "
                   "[--decoder] [--idle-clients=N,N,...] [--login-rate=R] [--start-time] [--no-forwarding] "
                   "[--max-rate[=LISTENERS]] [--stalled-clients=N] [--notifications=N] "
                   "[--udp-threads=N] [--program=PATH] [--pin]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (chosen) s.scenarios = {{s.speakers, s.rate}};
  // The clients answer their pings between rounds; a ping unanswered for
  // 10 s counts as lost.
  if (s.rounds > 1 && s.seconds > 6) {
    std::fprintf(stderr, "with more than one round, at most 6 seconds a round\n");
    std::exit(2);
  }
  const bool countsFit =
      std::all_of(s.listenerCounts.begin(), s.listenerCounts.end(), [](int n) { return n >= 1 && n <= 400; });
  // The clients here seal and open with the first packet-id generation
  // only, so the rounds on one server stay below 65536 voice packets.
  for (const Scenario& scenario : s.scenarios) {
    const double packets = s.seconds * scenario.rate * 1.1 * s.rounds;
    if (s.seconds <= 0 || scenario.rate < scenario.speakers || packets > 60000 || s.listenerCounts.empty() ||
        !countsFit || s.rounds < 1) {
      std::fprintf(stderr,
                   "seconds, rounds and rate must be positive (at least one packet a second per speaker, at most "
                   "60000 packets over the rounds), listeners 1 to 400\n");
      std::exit(2);
    }
  }
  const bool idleCountsFit =
      std::all_of(s.idleCounts.begin(), s.idleCounts.end(), [](int n) { return n >= 1 && n <= 1000; });
  if (s.stalledClients < 0 || s.stalledClients > 400 || s.notifications < 1) {
    std::fprintf(stderr, "stalled clients 0 to 400, notifications at least 1\n");
    std::exit(2);
  }
  if (s.speakers < 1 || s.speakers > 20 || !idleCountsFit || s.loginRate < 0 || s.loginRate > 1000 ||
      s.maxRateListeners < 0 || s.maxRateListeners > 400 || s.udpThreads < 2 || s.udpThreads > 30) {
    std::fprintf(stderr,
                 "speakers 1 to 20, idle clients 1 to 1000, login rate 0 to 1000, max-rate listeners 1 to 400, "
                 "udp threads 2 to 30\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const Settings settings = parseArguments(argc, argv);
  if (settings.pin && !pinApart()) fail("--pin: fewer than two CPUs to split");
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  registerTomcryptForTests(rijndaelDescriptor());
  startProcessCrypto(Cryptlib());

  struct Ratios {
    int listeners;
    double throughput, p99, cpu;
  };
  auto ratiosOf = [](int listeners, const CaseResult& measured, const CaseResult& baseline) {
    auto over = [](double a, double b) { return b > 0 ? a / b : 0; };
    return Ratios{listeners, over(measured.datagramsPerSecond, baseline.datagramsPerSecond),
                  over(measured.p99Us, baseline.p99Us), over(measured.cpuUsPerDatagram, baseline.cpuUsPerDatagram)};
  };
  auto lossOf = [](const CaseResult& r) {
    return r.sent > 0 ? 100.0 * (1.0 - static_cast<double>(r.delivered) / static_cast<double>(r.sent)) : 0;
  };
  for (const Scenario& scenario : settings.scenarios) {
    if (!settings.forwarding) break;
    Settings run = settings;
    run.speakers = scenario.speakers;
    run.rate = scenario.rate;
    // A tenth of a second of warm-up frames, then the measured ones.
    const uint64_t warmUp = static_cast<uint64_t>(std::max(1, run.rate / 10));
    const uint64_t count = warmUp + static_cast<uint64_t>(run.seconds * run.rate);
    std::printf(
        "\n%d speaker(s), %d voice packets/s of %zu bytes in all (%d each) for %.1f s (after %llu warm-up "
        "packets), %d round(s) of kl3server then the relay, %u cores, load %s, %s\n",
        run.speakers, run.rate, kFrameSize, run.rate / run.speakers, run.seconds,
        static_cast<unsigned long long>(warmUp), run.rounds, std::thread::hardware_concurrency(),
        loadAverages().c_str(), cpuSplitText().c_str());
    std::printf("%9s  %-10s %9s %9s %6s %12s %9s %9s %12s\n", "listeners", "system", "expected", "received", "loss%",
                "datagrams/s", "p50 us", "p99 us", "cpu us/dgram");
    std::vector<std::vector<Ratios>> ratios;  // per listener count, one per round
    std::vector<Ratios> decoderRatios;
    struct Loss {
      int listeners;
      double server, relay;
    };
    std::vector<Loss> losses;
    for (int listeners : run.listenerCounts) {
      std::vector<std::string> args;
      if (run.forwardingThreads > 0) args.push_back("threads_voice_udp=" + std::to_string(run.forwardingThreads));
      JoinedServer joined(run.speakers, listeners, run.program, args);
      ratios.emplace_back();
      Loss worst{listeners, 0, 0};
      for (int round = 0; round < run.rounds; ++round) {
        joined.keepAlive();
        const CaseResult server = runServer(run, joined, count, warmUp);
        printRow(listeners, "kl3server", server);
        joined.keepAlive();
        const CaseResult relay = runRelay(run, listeners, count, warmUp);
        printRow(listeners, "udp relay", relay);
        ratios.back().push_back(ratiosOf(listeners, server, relay));
        worst.server = std::max(worst.server, lossOf(server));
        worst.relay = std::max(worst.relay, lossOf(relay));
        std::fflush(stdout);
        if (run.decoder && round == 0) {
          JoinedServer decoding(run.speakers, listeners, "kl3voicehost", {});
          const CaseResult decoded = runServer(run, decoding, count, warmUp);
          printRow(listeners, "decoding", decoded);
          decoderRatios.push_back(ratiosOf(listeners, decoded, server));
        }
      }
      losses.push_back(worst);
    }
    for (const std::vector<Ratios>& rounds : ratios) {
      std::vector<double> cpu, p99, throughput;
      for (const Ratios& r : rounds) {
        cpu.push_back(r.cpu);
        p99.push_back(r.p99);
        throughput.push_back(r.throughput);
      }
      std::printf(
          "ratio kl3server / udp relay, %d speaker(s) at %d/s, %3d listeners: datagrams/s %.3f, p99 latency "
          "%.2f, cpu per datagram %.2f (median of %zu; rounds",
          run.speakers, run.rate / run.speakers, rounds.front().listeners, median(throughput), median(p99), median(cpu),
          rounds.size());
      for (double c : cpu) std::printf(" %.2f", c);
      std::printf(")\n");
    }
    for (const Loss& l : losses) {
      std::printf("loss, %d speaker(s), %3d listeners: kl3server %.2f%%, udp relay %.2f%% (the worst round)\n",
                  run.speakers, l.listeners, l.server, l.relay);
    }
    for (const Ratios& r : decoderRatios) {
      std::printf(
          "ratio decoding / kl3server,  %2d listeners: datagrams/s %.3f, p99 latency %.2f, cpu per datagram %.2f\n",
          r.listeners, r.throughput, r.p99, r.cpu);
    }
  }

  if (settings.maxRateListeners > 0) {
    const int listeners = settings.maxRateListeners;
    std::printf(
        "highest rate with at most %.1f%% loss, %d listeners, %d speaker(s), steps of %.1f s from %d "
        "packets/s, %u cores\n",
        100.0 * kLossLimit, listeners, settings.speakers, kStepSeconds, settings.rate,
        std::thread::hardware_concurrency());
    // Rounds take the three in turn, so a change of the machine's load
    // falls on all of them; the medians are compared.
    constexpr int kRounds = 3;
    std::vector<double> relay, single, several;
    for (int round = 1; round <= kRounds; ++round) {
      std::printf("  round %d: udp relay, one thread\n", round);
      relay.push_back(maxRateOfRelay(settings, listeners).datagramsPerSecond);
      std::printf("  round %d: kl3server, 1 UDP thread\n", round);
      single.push_back(maxRateOfServer(settings, listeners, 1).datagramsPerSecond);
      std::printf("  round %d: kl3server, %d UDP threads\n", round, settings.udpThreads);
      several.push_back(maxRateOfServer(settings, listeners, settings.udpThreads).datagramsPerSecond);
      std::fflush(stdout);
    }
    auto show = [&](const std::string& name, const std::vector<double>& rates) {
      std::printf("max loss-free rate, %-22s %9.0f datagrams/s (median; rounds", name.c_str(), median(rates));
      for (double r : rates) std::printf(" %.0f", r);
      std::printf(")\n");
    };
    show("udp relay:", relay);
    show("kl3server 1 UDP thread:", single);
    show("kl3server " + std::to_string(settings.udpThreads) + " UDP threads:", several);
    auto over = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf(
        "ratio max loss-free rate / udp relay: kl3server 1 UDP thread %.2f, %d UDP threads %.2f "
        "(%u cores)\n",
        over(median(single), median(relay)), settings.udpThreads, over(median(several), median(relay)),
        std::thread::hardware_concurrency());
    std::fflush(stdout);
  }
  std::vector<IdleResult> idle;
  for (int count : settings.idleCounts) {
    idle.push_back(runIdleClients(count, settings.loginRate, settings.program));
    std::printf(
        "idle clients: %d + %d logged in %s, server resident %ld KiB started, %ld KiB with the first %d, "
        "%ld KiB with all: %.1f KiB per client over the started server, %.1f KiB per client after the first "
        "%d\n",
        kFirstClients, count, settings.loginRate > 0 ? "concurrently" : "one at a time", idle.back().baseKiB,
        idle.back().warmKiB, kFirstClients, idle.back().loadedKiB, idle.back().kibPerClient,
        idle.back().kibPerWarmClient, kFirstClients);
    std::fflush(stdout);
  }
  if (idle.size() >= 2 && idle.front().kibPerClient > 0 && idle.front().kibPerWarmClient > 0) {
    std::printf(
        "ratio per idle client, %d clients / %d clients: %.2f over the started server, %.2f after the first "
        "%d\n",
        settings.idleCounts.back(), settings.idleCounts.front(), idle.back().kibPerClient / idle.front().kibPerClient,
        idle.back().kibPerWarmClient / idle.front().kibPerWarmClient, kFirstClients);
  }
  if (settings.stalledClients > 0) {
    const StalledResult r = runStalledClients(settings.stalledClients, settings.notifications, settings.program);
    // The bound of a client's queued commands that kl3server starts with.
    constexpr long kBoundKiB = 1024;
    const long growth = r.peakKiB - r.baseKiB;
    const long bound = kBoundKiB * settings.stalledClients;
    std::printf(
        "stalled clients: %d stop acknowledging while %d server messages of 900 letters go out: resident %ld KiB "
        "before, %ld KiB at most (+%ld KiB); ratio growth / (%d x %ld KiB bound) %.2f; %d of %d disconnected, "
        "the last %.1f s after the first message (-1: not all); %.1f s in all\n",
        settings.stalledClients, settings.notifications, r.baseKiB, r.peakKiB, growth, settings.stalledClients,
        kBoundKiB, static_cast<double>(growth) / static_cast<double>(bound), r.dropped, settings.stalledClients,
        r.dropSeconds, r.sendSeconds);
    std::fflush(stdout);
  }
  if (settings.startTime) {
    const StartTimes times = runStartTimes();
    std::printf("start to open ServerQuery port (median of 3): fresh SQLite database %.0f ms, existing %.0f ms\n",
                times.freshMs, times.existingMs);
  }
  stopProcessCrypto();
  return 0;
}
