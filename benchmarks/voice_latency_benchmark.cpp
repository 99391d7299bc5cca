// Added one-way latency of voice through the real voice port over loopback,
// per listener position, against a plain UDP relay in this process (one
// thread that copies each datagram to every other client in the order they
// joined, no protocol, no crypto) in the same run.
//
// A case has N clients in one channel. One probe speaker sends a frame every
// 1/--probe-rate s, --background speakers send theirs at --background-rate,
// each at its own phase of the probe's interval (so the fan-outs of two
// speakers do not meet by design). Three probe listeners hear the probe
// speaker: the one that joined first, one in the middle and the one that
// joined last, so their copies are the first, a middle and the last of the
// fan-out. Every other client idles as a client does (answers pings and
// commands, pings once a second, reads and drops the voice it hears).
//
// The time of a probe frame is taken right before its send call (the speaker
// of the server case seals it first, as a client does), and its arrival is
// the listener socket's kernel receive time (SO_TIMESTAMPNS), so the wake-up
// of the listener's thread is left out. Each case prints, per position and
// system, the probe frames received, lost and out of order, the latency at
// p50, p99, p99.9 and the largest, then what kl3server adds over the relay
// at each percentile, and the CPU time per forwarded datagram of both (the
// whole server process against the relay's own thread) with their ratio. A
// probe frame lost, repeated or out of order at any listener makes the
// program end with status 1.
//
// --join-flood=N,N,... runs one case per N with the first --clients count in
// the channel while N more clients join as fast as --join-workers (8)
// threads of clients can, each client handshaking, solving its puzzle and
// sending clientinit in turn, and stay. The flood goes in ten steps of a
// tenth of its clients, with a one-second window before the first and after
// each, voice running and nobody joining, that measures what the clients
// present cost without joining (the voice they hear, their pings). It prints
// the server's CPU time per join over the steps and over the last one (with
// about N clients already in), both raw and less that baseline (charged
// over each step from the window before it to the one after it, client by
// client as they joined), with the baseline's shares. "Per join" is then the
// joiner's handshake, puzzle and clientinit, all the server sends it
// (channel and client lists, groups), the notification of the join to every
// client present and their acknowledgements, up to 0.3 s after a step's last
// join. The voice of a flood case runs until the last window ends, however
// long the flood takes (--seconds is its least length). A join that got no
// answer (these clients do not resend a lost clientinit) is tried again from
// a new port and counted. It also prints the highest protection level the
// flood raised and the probe listeners' latencies during the steps. With
// several floods, each round ends with the ratio of the largest flood's
// last-step cost per join to the smallest's, over the smallest's last step
// and over its whole (a tenth of a small flood is few joins).
//
// --churn runs the server case with an administrator at work meanwhile
// (ServerQuery reads, edits, channels made and deleted, a virtual server
// created, stopped and deleted every few seconds) and clients joining and
// leaving the channel (one every 400 ms, each stays about 2 s); the relay
// case runs as always. --rounds=N repeats every case, relay and server in
// turn, and ends with a table of all rounds. --program=PATH runs another
// kl3server binary (an older build, its SQLite plug-in beside it) as the
// server, for figures before and after a change. --frames-file=PATH writes
// every probe frame of each server case (case, listener, sequence, send and
// arrival in CLOCK_REALTIME ns) to PATH, to lay beside a trace of the server
// taken with the monotonic clock (perf record -k CLOCK_MONOTONIC; the
// file's offset line gives realtime - monotonic); with
// KL3_BENCH_PROFILE_CONTROL set, the recording is open while the probe
// frames go out (see profileWindow), in a --join-flood case only during its
// steps. --pin keeps the system under test (the server process, the relay's
// thread) on the first half of the CPUs and this program's clients on the
// others: a busy client thread then never takes the CPU a forwarding thread
// was woken on.
//
//   bench_voice_latency [--clients=N,N,...] [--seconds=S] [--probe-rate=R] [--background=N]
//                       [--background-rate=R] [--churn] [--join-flood=N,N,...] [--join-workers=N] [--rounds=N]
//                       [--udp-threads=N] [--program=PATH] [--frames-file=PATH] [--pin]
//
// The server is started from this program's own folder (build/bin), a fresh
// one per case, with a test version key; its SQL scripts come from the source
// tree (KL3_SOURCE_DIR overrides the tree this program was built from).

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_arguments.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "common/text/parameter_parser.h"
#include "crypto/crypto_start.h"
#include "voice_bench_support.h"

namespace {

using protocol_test::ProtocolClient;
using namespace voice_bench;

struct Settings {
  std::vector<int> clientCounts{50, 200, 1000};
  double seconds = 20.0;
  int probeRate = 50;  // probe frames per second
  int background = 2;  // background speakers
  int backgroundRate = 50;
  bool churn = false;
  std::vector<int> joinFloods;  // clients that join during a case, one case each; empty: none
  int joinWorkers = 8;          // joining at once
  int rounds = 1;
  int udpThreads = 0;                 // 0: the server's default
  std::string program = "kl3server";  // relative to this program's folder
  std::string framesFile;             // --frames-file: every probe frame of the server case, for a trace
  bool pin = false;                   // --pin: the system under test and the benchmark on CPUs apart
};

// The clients here seal and open with the first packet-id generation only:
// no client may hear 65536 voice packets in a case.
constexpr uint64_t kHeardLimit = 60000;

// Wall-clock nanoseconds: the clock of the kernel's receive timestamps.
int64_t realNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// --- the layout of a case ---

// Client 0 joins first, then the probe speaker and the background speakers,
// then the others; the probe listeners are the first, the middle and the
// last client.
struct Layout {
  int clients = 0;
  int background = 0;
  static constexpr int kProbeSpeaker = 1;
  int firstBackground() const { return 2; }
  bool isSpeaker(int index) const { return index >= 1 && index <= 1 + background; }
  std::array<int, 3> probes() const { return {0, clients / 2, clients - 1}; }
  int probeOf(int index) const {
    const auto list = probes();
    for (int p = 0; p < 3; ++p)
      if (list[static_cast<size_t>(p)] == index) return p;
    return -1;
  }
};
const char* const kPositionNames[3] = {"first", "middle", "last"};

// Each speaker's schedule: speaker 0 the probe, speaker j > 0 a background
// speaker at phase j / (background + 1) of the probe's interval.
struct Schedule {
  struct Speaker {
    int64_t intervalNs = 0;
    int64_t phaseNs = 0;
    uint64_t count = 0;
    uint64_t next = 0;
    int64_t due(int64_t startNs) const { return startNs + phaseNs + intervalNs * static_cast<int64_t>(next); }
  };
  std::vector<Speaker> speakers;
  int64_t startNs = 0;

  explicit Schedule(const Settings& settings) {
    const int64_t probeInterval = 1000000000 / settings.probeRate;
    speakers.push_back({probeInterval, 0, static_cast<uint64_t>(settings.seconds * settings.probeRate), 0});
    for (int j = 1; j <= settings.background; ++j) {
      speakers.push_back({1000000000 / settings.backgroundRate, probeInterval * j / (settings.background + 1),
                          static_cast<uint64_t>(settings.seconds * settings.backgroundRate), 0});
    }
  }
  // The speaker due next, or -1 once all are done.
  int nextSpeaker() const {
    int best = -1;
    for (size_t s = 0; s < speakers.size(); ++s) {
      if (speakers[s].next >= speakers[s].count) continue;
      if (best < 0 || speakers[s].due(startNs) < speakers[static_cast<size_t>(best)].due(startNs))
        best = static_cast<int>(s);
    }
    return best;
  }
};

// Runs the schedule on the calling thread: `send(speaker, sequence)` for
// each frame at its time (speaker 0 the probe), `between()` while waiting.
// While `longer()` says so once the frames of --seconds are sent, every
// speaker goes on a tenth of a second at a time, up to `heardLimit` frames
// heard by each client in all. Returns false when that limit cut it short.
bool runSchedule(const Settings& settings, const std::function<void(int, uint64_t)>& send,
                 const std::function<void()>& between, const std::function<bool()>& longer = {},
                 uint64_t heardLimit = 0) {
  Schedule schedule(settings);
  schedule.startNs = nowNs() + 50000000;
  auto heard = [&] {
    uint64_t frames = 0;
    for (const Schedule::Speaker& speaker : schedule.speakers) frames += speaker.count;
    return frames;
  };
  for (;;) {
    int s = schedule.nextSpeaker();
    if (s < 0) {
      if (!longer || !longer()) return true;
      uint64_t more = 0;
      for (const Schedule::Speaker& speaker : schedule.speakers)
        more += static_cast<uint64_t>(100000000 / speaker.intervalNs);
      if (heard() + more > heardLimit) return false;
      for (Schedule::Speaker& speaker : schedule.speakers)
        speaker.count += static_cast<uint64_t>(100000000 / speaker.intervalNs);
      continue;
    }
    Schedule::Speaker& speaker = schedule.speakers[static_cast<size_t>(s)];
    const int64_t due = speaker.due(schedule.startNs);
    // The send time is taken by `send`: a late wake-up moves the frame, not
    // its figure.
    for (int64_t left = due - nowNs(); left > 0; left = due - nowNs()) {
      between();
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 2000000)));
    }
    send(s, speaker.next);
    ++speaker.next;
  }
}

// --- results ---

// The probe frames one listener got, in arrival order.
struct ProbeArrivals {
  std::vector<uint64_t> sequences;
  std::vector<int64_t> kernelNs;
  void add(uint64_t sequence, int64_t ns) {
    sequences.push_back(sequence);
    kernelNs.push_back(ns);
  }
};

struct PositionResult {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t repeated = 0;
  uint64_t outOfOrder = 0;
  double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
};

// Latencies of the measured frames (from `warmUp` on) and the order check of
// all `sent` frames.
PositionResult evaluate(const ProbeArrivals& arrivals, const std::vector<int64_t>& sentNs, uint64_t warmUp,
                        const std::vector<std::pair<int64_t, int64_t>>& windows = {{0, INT64_MAX}}) {
  PositionResult r;
  const uint64_t sent = sentNs.size();
  std::vector<bool> seen(sent, false);
  std::vector<int64_t> latencies;
  int64_t highest = -1;
  for (size_t i = 0; i < arrivals.sequences.size(); ++i) {
    const uint64_t sequence = arrivals.sequences[i];
    if (sequence >= sent) continue;
    ++r.received;
    if (seen[sequence]) ++r.repeated;
    seen[sequence] = true;
    if (static_cast<int64_t>(sequence) < highest) ++r.outOfOrder;
    highest = std::max(highest, static_cast<int64_t>(sequence));
    const int64_t at = sentNs[sequence];
    const bool timed = sequence >= warmUp && std::any_of(windows.begin(), windows.end(), [&](const auto& window) {
                         return at >= window.first && at <= window.second;
                       });
    if (timed && arrivals.kernelNs[i] != 0) latencies.push_back(arrivals.kernelNs[i] - sentNs[sequence]);
  }
  r.lost = static_cast<uint64_t>(std::count(seen.begin(), seen.end(), false));
  if (latencies.empty()) return r;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double p) {
    const size_t i = std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())));
    return static_cast<double>(latencies[i]) / 1000.0;
  };
  r.p50Us = at(0.50);
  r.p99Us = at(0.99);
  r.p999Us = at(0.999);
  r.maxUs = static_cast<double>(latencies.back()) / 1000.0;
  return r;
}

struct SystemResult {
  std::array<PositionResult, 3> positions;
  double cpuUsPerDatagram = 0;
  std::array<int, 3> fanOutPosition{};  // 1-based place of each probe's copy in the fan-out
  int fanOut = 0;
  std::string churnReport;
  double joinMs = 0, joinMsLastTenth = 0;  // server cpu per join of a --join-flood
};

// --- the relay case ---

SystemResult runRelay(const Settings& settings, const Layout& layout) {
  std::vector<std::string> addresses;
  for (int i = 0; i < layout.clients; ++i)
    addresses.push_back(layout.isSpeaker(i) ? speakerAddress(i - 1) : listenerAddress(i));
  Relay relay(addresses, true);
  const uint64_t probeCount = static_cast<uint64_t>(settings.seconds * settings.probeRate);
  std::vector<int64_t> sentNs(probeCount, 0);
  std::array<ProbeArrivals, 3> arrivals;
  for (auto& a : arrivals) a.sequences.reserve(probeCount);
  std::atomic<uint64_t> forwarded{0};
  SocketReader probes(
      [&](size_t p, int64_t kernelNs, const uint8_t* bytes, size_t size) {
        // Words: the speaker, the sequence number.
        const auto frame = readFrame(bytes, size);
        if (frame && frame->first == 0) arrivals[p].add(frame->second, kernelNs);
      },
      [] {});
  SocketReader crowd([&](size_t, int64_t, const uint8_t*, size_t) {}, [] {});
  for (int i = 0; i < layout.clients; ++i) {
    const int probe = layout.probeOf(i);
    if (probe >= 0) {
      probes.add(relay.clients[static_cast<size_t>(i)], static_cast<size_t>(probe), true);
    } else {
      crowd.add(relay.clients[static_cast<size_t>(i)], static_cast<size_t>(i), false);
    }
  }
  runSchedule(
      settings,
      [&](int speaker, uint64_t sequence) {
        const std::string frame = makeFrame(static_cast<uint64_t>(speaker), sequence);
        const size_t from =
            speaker == 0 ? Layout::kProbeSpeaker : static_cast<size_t>(layout.firstBackground() + speaker - 1);
        const int64_t at = realNs();
        relay.send(from, frame.data(), frame.size());
        if (speaker == 0) sentNs[sequence] = at;
        forwarded.fetch_add(static_cast<uint64_t>(layout.clients - 1), std::memory_order_relaxed);
      },
      [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpuSeconds = relay.stop();
  probes.stop();
  crowd.stop();
  SystemResult result;
  const uint64_t warmUp = static_cast<uint64_t>(settings.probeRate / 2);
  for (size_t p = 0; p < 3; ++p) result.positions[p] = evaluate(arrivals[p], sentNs, warmUp);
  result.cpuUsPerDatagram = cpuSeconds * 1e6 / static_cast<double>(std::max<uint64_t>(1, forwarded.load()));
  result.fanOut = layout.clients - 1;
  const auto list = layout.probes();
  for (size_t p = 0; p < 3; ++p) result.fanOutPosition[p] = list[p] < Layout::kProbeSpeaker ? list[p] + 1 : list[p];
  return result;
}

// --frames-file: appends one line per probe frame a listener got in a
// server case ("case listener sequence sentNs arrivalNs"), for a trace of
// the server to be read beside it.
void writeFrames(const Settings& settings, const std::array<ProbeArrivals, 3>& arrivals,
                 const std::vector<int64_t>& sentNs) {
  static int caseNumber = 0;
  ++caseNumber;
  if (settings.framesFile.empty()) return;
  std::FILE* file = std::fopen(settings.framesFile.c_str(), "a");
  if (file == nullptr) fail("cannot write " + settings.framesFile);
  // A perf recording is taken with the monotonic clock (the kernel here
  // refuses the realtime one for it): the offset between the two goes first
  // (monotonic = realtime - offset).
  timespec monotonic{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  std::fprintf(file, "%d offset %" PRId64 "\n", caseNumber,
               realNs() - (int64_t{monotonic.tv_sec} * 1000000000 + monotonic.tv_nsec));
  for (size_t p = 0; p < 3; ++p) {
    for (size_t i = 0; i < arrivals[p].sequences.size(); ++i) {
      const uint64_t sequence = arrivals[p].sequences[i];
      if (sequence >= sentNs.size()) continue;
      std::fprintf(file, "%d %s %" PRIu64 " %" PRId64 " %" PRId64 "\n", caseNumber, kPositionNames[p], sequence,
                   sentNs[sequence], arrivals[p].kernelNs[i]);
    }
  }
  std::fclose(file);
}

// --- the server case ---

// The administrator's work of --churn: one command every 100 ms from a
// cycle of reads and edits, a channel made and deleted, and every 3 s a
// virtual server created, stopped and deleted. Counts the commands and the
// answers that were not "error id=0".
class AdminChurn {
 public:
  AdminChurn(const RunningServer& server) : m_Port(server.process->queryPort()), m_Password(server.adminPassword) {
    m_Thread = std::thread([this] { run(); });
  }
  ~AdminChurn() { stop(); }
  std::string stop() {
    m_Stop.store(true);
    if (m_Thread.joinable()) m_Thread.join();
    return std::to_string(m_Commands) + " admin commands (" + std::to_string(m_Failures) + " failed, " +
           std::to_string(m_ServersMade) + " virtual servers made and deleted)";
  }

 private:
  std::string command(QueryLine& query, const std::string& line) {
    const std::string answer = query.command(line);
    ++m_Commands;
    if (answer.find("error id=0 ") == std::string::npos) {
      ++m_Failures;
      if (m_Failures <= 3) std::fprintf(stderr, "  admin: %s: %s\n", line.c_str(), answer.c_str());
    }
    return answer;
  }
  static std::string valueOf(const std::string& answer, const std::string& key) {
    const size_t at = answer.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 1;
    return answer.substr(from, answer.find_first_of(" \n\r|", from) - from);
  }
  void run() {
    QueryLine query(m_Port);
    command(query, "login serveradmin " + m_Password);
    command(query, "use sid=1");
    const std::vector<std::string> reads = {"serverinfo",
                                            "clientlist -uid -away -voice -times -groups -info -icon -country -ip",
                                            "channellist -topic -flags -voice -limits -icon",
                                            "servergrouplist",
                                            "channelgrouplist",
                                            "clientdblist",
                                            "serverrequestconnectioninfo"};
    size_t step = 0;
    auto nextServer = Clock::now() + std::chrono::seconds(1);
    while (!m_Stop.load()) {
      const auto pace = Clock::now() + std::chrono::milliseconds(100);
      switch (step++ % 10) {
        case 3:
          command(query, "serveredit virtualserver_name=churn\\s" + std::to_string(step));
          break;
        case 7: {
          const std::string made = command(query, "channelcreate channel_name=churn" + std::to_string(step));
          const std::string cid = valueOf(made, "cid");
          if (!cid.empty()) command(query, "channeldelete cid=" + cid + " force=1");
          break;
        }
        default:
          command(query, reads[step % reads.size()]);
      }
      if (Clock::now() >= nextServer) {
        nextServer = Clock::now() + std::chrono::seconds(3);
        const std::string made = command(query, "servercreate virtualserver_name=churn" + std::to_string(step));
        const std::string sid = valueOf(made, "sid");
        if (!sid.empty()) {
          command(query, "serverstop sid=" + sid);
          command(query, "serverdelete sid=" + sid);
          ++m_ServersMade;
        }
      }
      std::this_thread::sleep_until(pace);
    }
  }

  const uint16_t m_Port;
  const std::string m_Password;
  std::atomic<bool> m_Stop{false};
  // The thread's own until stop() joined it.
  uint64_t m_Commands = 0, m_Failures = 0, m_ServersMade = 0;
  std::thread m_Thread;
};

// Clients joining the channel one every 400 ms, each leaving about 2 s
// later (clientdisconnect), from addresses of their own (127.1.x.y).
class JoinChurn {
 public:
  explicit JoinChurn(const RunningServer& server) : m_Server(server) {
    m_Thread = std::thread([this] { run(); });
  }
  ~JoinChurn() { stop(); }
  std::string stop() {
    m_Stop.store(true);
    if (m_Thread.joinable()) m_Thread.join();
    return std::to_string(m_Joins) + " clients joined and left";
  }

 private:
  void run() {
    RandomNumberSlot slot;
    std::deque<std::pair<Clock::time_point, std::unique_ptr<ProtocolClient>>> in;
    int next = 0;
    auto nextJoin = Clock::now();
    while (!m_Stop.load()) {
      if (Clock::now() >= nextJoin) {
        nextJoin = Clock::now() + std::chrono::milliseconds(400);
        const std::string address = "127.1." + std::to_string(next / 250) + "." + std::to_string(1 + next % 250);
        in.emplace_back(Clock::now() + std::chrono::seconds(2),
                        joinClient(m_Server, address, "churn" + std::to_string(next), slot));
        ++next;
        ++m_Joins;
      }
      while (!in.empty() && Clock::now() >= in.front().first) {
        in.front().second->sendCommand("clientdisconnect reasonmsg=churn");
        in.pop_front();
      }
      for (auto& [leaveAt, client] : in) drainSkippingVoice(*client);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& [leaveAt, client] : in) client->sendCommand("clientdisconnect reasonmsg=churn");
  }

  const RunningServer& m_Server;
  std::atomic<bool> m_Stop{false};
  uint64_t m_Joins = 0;  // the thread's own until stop() joined it
  std::thread m_Thread;
};

// --join-flood: `count` clients join the channel as fast as `workers`
// threads of clients can (each handshake, puzzle and clientinit in turn),
// from addresses of their own (127.2.x.y), and stay, kept alive as idle
// clients are. The flood goes in kSegments steps of a tenth of the clients
// each; the server's CPU time is taken over each step (up to kSegmentTail
// after its last join, so the acknowledgements of its last notifications
// count). Before the first step and after each one a quiet window of
// kQuietWindow (voice running, nobody joining; the caller keeps the voice
// going until measured()) gives what the clients present cost without
// joining: the speakers' voice goes to every client in, and every client
// pings. A step's baseline goes from the share of a core of the window
// before it to that of the window after it, one client at a time as they
// joined; the windows themselves are not part of the flood. With
// KL3_BENCH_PROFILE_CONTROL set, the steps are the windows a profile records.
class JoinFlood {
 public:
  static constexpr int kSegments = 10;
  static constexpr auto kQuietWindow = std::chrono::seconds(1);
  static constexpr auto kSegmentTail = std::chrono::milliseconds(300);
  // A join unanswered this long is tried again, so a lost clientinit holds
  // up one worker for a few seconds instead of the whole step.
  static constexpr int kJoinPatienceMs = 4000;
  static constexpr int kJoinRetries = 4;

  struct Report {
    int joined = 0;
    int retried = 0;                   // joins tried again after no answer
    double seconds = 0;                // of the steps, their tails included
    double rawMsPerJoin = 0;           // the server's whole CPU over the steps, per join
    double rawMsPerJoinLastTenth = 0;  // over the last step
    double msPerJoin = 0;              // the flood's own: less the baseline
    double msPerJoinLastTenth = 0;     // the same over the last step
    double baselineMsPerJoin = 0;      // what was taken off the raw figure
    double baselineMsPerJoinLastTenth = 0;
    double baselineCpuShare = 0;  // the server's share of a core before the flood
    double afterCpuShare = 0;     // and after it, with every client in
    // realNs() of each step, from its start to the end of its tail.
    std::vector<std::pair<int64_t, int64_t>> steps;
  };

  // Starts once `voiceStarted` is set.
  JoinFlood(const RunningServer& server, int count, int workers, const std::atomic<bool>& voiceStarted)
      : m_Server(server), m_Count(count), m_Workers(workers), m_VoiceStarted(voiceStarted) {
    m_Thread = std::thread([this] { run(); });
  }
  ~JoinFlood() { finish(); }
  // True once the window after the flood is measured: voice may stop.
  bool measured() const { return m_Measured.load(); }
  // Waits for the last join and the window after it.
  const Report& finish() {
    if (m_Thread.joinable()) m_Thread.join();
    return m_Report;
  }

 private:
  // The server's share of a core over kQuietWindow of no joins.
  double quietShare() const {
    const ProcessCpuMeter cpu(m_Server.process->pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(kQuietWindow);
    return cpu.seconds() / std::chrono::duration<double>(Clock::now() - from).count();
  }

  // Joins clients [from, to) with the workers; the time each join ended.
  std::vector<Clock::time_point> joinStep(int from, int to) {
    std::atomic<int> next{from};
    std::vector<Clock::time_point> joinedAt;
    std::mutex noted;  // guards joinedAt and m_Keeper's adds
    std::vector<std::thread> workers;
    for (int w = 0; w < m_Workers; ++w) {
      workers.emplace_back([&] {
        RandomNumberSlot slot;
        for (int i = next.fetch_add(1); i < to; i = next.fetch_add(1)) {
          const std::string address = "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
          const std::string nickname = "flood" + std::to_string(i);
          // This test client does not resend its commands: a clientinit the
          // loaded server dropped is tried again, as a client would resend it.
          std::string answer;
          auto client = tryJoinClient(m_Server, address, nickname, slot, answer, kJoinPatienceMs);
          for (int retry = 0; !client && answer.empty() && retry < kJoinRetries; ++retry) {
            m_Retried.fetch_add(1);
            client =
                tryJoinClient(m_Server, address, nickname + "r" + std::to_string(retry), slot, answer, kJoinPatienceMs);
          }
          if (!client) client = joinClient(m_Server, address, nickname + "last", slot);
          std::lock_guard lock(noted);
          joinedAt.push_back(Clock::now());
          m_Keeper.add(std::move(client), static_cast<size_t>(i), false);
        }
      });
    }
    for (auto& t : workers) t.join();
    return joinedAt;
  }

  void run() {
    while (!m_VoiceStarted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double shareBefore = quietShare();
    m_Report.baselineCpuShare = shareBefore;
    double raw = 0, baseline = 0, seconds = 0;
    for (int step = 0; step < kSegments; ++step) {
      const int from = m_Count * step / kSegments;
      const int to = m_Count * (step + 1) / kSegments;
      if (to == from) continue;
      profileWindow(true);
      const ProcessCpuMeter cpu(m_Server.process->pid());
      const auto start = Clock::now();
      const int64_t startNs = realNs();
      const std::vector<Clock::time_point> joinedAt = joinStep(from, to);
      std::this_thread::sleep_for(kSegmentTail);
      const double stepCpu = cpu.seconds();
      const auto end = Clock::now();
      m_Report.steps.emplace_back(startNs, realNs());
      profileWindow(false);
      const double shareAfter = quietShare();
      // The clients present: those before the step all along, each joiner
      // from its join on, at the share one client adds between the windows.
      const double wall = std::chrono::duration<double>(end - start).count();
      const double perClient = (shareAfter - shareBefore) / (to - from);
      double joinerSeconds = 0;
      for (const Clock::time_point at : joinedAt) joinerSeconds += std::chrono::duration<double>(end - at).count();
      const double stepBaseline = shareBefore * wall + perClient * joinerSeconds;
      raw += stepCpu;
      baseline += stepBaseline;
      seconds += wall;
      m_Report.joined += static_cast<int>(joinedAt.size());
      if (to == m_Count) {
        m_Report.rawMsPerJoinLastTenth = perJoin(stepCpu, to - from);
        m_Report.baselineMsPerJoinLastTenth = perJoin(stepBaseline, to - from);
      }
      shareBefore = shareAfter;
    }
    m_Report.afterCpuShare = shareBefore;
    m_Report.retried = m_Retried.load();
    m_Report.seconds = seconds;
    m_Measured.store(true);
    m_Report.rawMsPerJoin = perJoin(raw, m_Report.joined);
    m_Report.baselineMsPerJoin = perJoin(baseline, m_Report.joined);
    m_Report.msPerJoin = std::max(0.0, m_Report.rawMsPerJoin - m_Report.baselineMsPerJoin);
    m_Report.msPerJoinLastTenth = std::max(0.0, m_Report.rawMsPerJoinLastTenth - m_Report.baselineMsPerJoinLastTenth);
  }
  static double perJoin(double cpuSeconds, int joins) { return 1000.0 * cpuSeconds / std::max(1, joins); }

  const RunningServer& m_Server;
  const int m_Count;
  const int m_Workers;
  const std::atomic<bool>& m_VoiceStarted;
  std::atomic<bool> m_Measured{false};
  std::atomic<int> m_Retried{0};
  Report m_Report;  // written by the thread until finish() joined it
  IdleClients m_Keeper;
  std::thread m_Thread;  // last: started once the rest is made
};

// The highest protection level the server's log names, 0 when none.
int highestProtectionLevel(const RunningServer& server) {
  int level = 0;
  const std::string logs = serverLogs(server.dir.path());
  const std::string marker = "Increased protection level to: ";
  for (size_t at = logs.find(marker); at != std::string::npos; at = logs.find(marker, at + 1))
    level = std::max(level, std::atoi(logs.c_str() + at + marker.size()));
  return level;
}

SystemResult runServer(const Settings& settings, const Layout& layout, int flood = 0) {
  std::vector<std::string> args;
  if (settings.udpThreads > 0) args.push_back("threads_voice_udp=" + std::to_string(settings.udpThreads));
  // Room for the flood too, in the slots and before forced silence.
  RunningServer server(layout.clients + flood + 16, settings.program, args);
  const uint64_t probeCount = static_cast<uint64_t>(settings.seconds * settings.probeRate);
  std::vector<int64_t> sentNs;  // of each probe frame; a flood case may send more than probeCount
  sentNs.reserve(probeCount);
  std::array<ProbeArrivals, 3> arrivals;
  for (auto& a : arrivals) a.sequences.reserve(probeCount);
  std::atomic<uint16_t> probeSpeakerId{0};
  IdleClients probes([&](size_t p, int64_t kernelNs, const std::vector<uint8_t>& payload) {
    // Voice packet id (2), talker (2), codec (1), then the frame.
    if (payload.size() < 5) return;
    const auto talker = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
    if (talker != probeSpeakerId.load(std::memory_order_relaxed)) return;
    if (const auto frame = readFrame(payload.data() + 5, payload.size() - 5)) arrivals[p].add(frame->second, kernelNs);
  });
  IdleClients crowd;
  std::vector<std::unique_ptr<ProtocolClient>> speakers;
  std::vector<uint16_t> listenerIds;
  std::array<uint16_t, 3> probeIds{};
  const auto start = Clock::now();
  for (int i = 0; i < layout.clients; ++i) {
    const bool speaker = layout.isSpeaker(i);
    auto client = joinClient(server, speaker ? speakerAddress(i - 1) : listenerAddress(i), "client" + std::to_string(i),
                             randomSlot());
    for (auto& s : speakers) drainSkippingVoice(*s);
    if (i == Layout::kProbeSpeaker) probeSpeakerId.store(client->clientId());
    if (i != Layout::kProbeSpeaker) listenerIds.push_back(client->clientId());
    const int probe = layout.probeOf(i);
    if (probe >= 0) probeIds[static_cast<size_t>(probe)] = client->clientId();
    if (speaker) {
      speakers.push_back(std::move(client));
    } else if (probe >= 0) {
      probes.add(std::move(client), static_cast<size_t>(probe), true);
    } else {
      crowd.add(std::move(client), static_cast<size_t>(i), false);
    }
  }
  std::printf("  %d clients joined in %.1f s\n", layout.clients,
              std::chrono::duration<double>(Clock::now() - start).count());
  // The announcements of the last joins are answered before the run.
  const auto settle = Clock::now() + std::chrono::milliseconds(1000);
  while (Clock::now() < settle) {
    for (auto& s : speakers) drainSkippingVoice(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::optional<AdminChurn> admin;
  std::optional<JoinChurn> joins;
  if (settings.churn) {
    admin.emplace(server);
    joins.emplace(server);
  }
  std::atomic<bool> voiceStarted{false};
  std::optional<JoinFlood> joinFlood;
  if (flood > 0) joinFlood.emplace(server, flood, settings.joinWorkers, voiceStarted);
  const sockaddr_in serverAddress = [&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.process->voicePort());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }();
  std::vector<uint16_t> voiceIds(speakers.size(), 0);
  uint64_t forwarded = 0;
  auto lastPing = Clock::now();
  const ProcessCpuMeter serverCpu(server.process->pid());
  // A flood's steps are the windows of its profile (JoinFlood).
  if (!joinFlood) profileWindow(true);
  const bool voiceCovered = runSchedule(
      settings,
      [&](int s, uint64_t sequence) {
        ProtocolClient& speaker = *speakers[static_cast<size_t>(s)];
        std::string payload;
        payload += static_cast<char>(sequence >> 8);
        payload += static_cast<char>(sequence & 0xff);
        payload += static_cast<char>(4);
        payload += makeFrame(static_cast<uint64_t>(s), sequence);
        const std::vector<uint8_t> packet = speaker.buildPacket(VOICE, voiceIds[static_cast<size_t>(s)]++, 0, payload);
        const int64_t at = realNs();
        ::sendto(speaker.nativeHandle(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&serverAddress), sizeof serverAddress);
        if (s == 0) sentNs.push_back(at);
        voiceStarted.store(true);
        forwarded += static_cast<uint64_t>(layout.clients - 1);
      },
      [&] {
        for (auto& s : speakers) drainSkippingVoice(*s);
        if (Clock::now() - lastPing >= std::chrono::seconds(1)) {
          lastPing = Clock::now();
          for (auto& s : speakers) s->sendPing();
        }
      },
      [&] { return joinFlood && !joinFlood->measured(); }, kHeardLimit);
  if (!joinFlood) profileWindow(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpuSeconds = serverCpu.seconds();
  SystemResult result;
  if (joins) result.churnReport = joins->stop();
  if (admin) result.churnReport += ", " + admin->stop();
  std::vector<std::pair<int64_t, int64_t>> windows{{0, INT64_MAX}};  // of the probe frames timed
  if (joinFlood) {
    const JoinFlood::Report& flood = joinFlood->finish();
    windows = flood.steps;
    char text[1000];
    std::snprintf(text, sizeof text,
                  "%d clients joined in %.1f s of %d steps (%d at once, %d tried again after no answer, protection "
                  "level up to %d); server cpu per join %.1f ms, %.1f ms in the last step (about %d already in); raw "
                  "%.1f / %.1f ms less a baseline of %.1f / %.1f ms: what the clients present cost without joining, "
                  "measured with voice running in a %.0f s window before each step and after it (%.0f%% of a core "
                  "with %d clients in before the flood, %.0f%% with %d after it); per join: the joiner's handshake, "
                  "puzzle, clientinit and all it is sent, the notification to every client present and its "
                  "acknowledgements; probe frames timed during the steps only",
                  flood.joined, flood.seconds, JoinFlood::kSegments, settings.joinWorkers, flood.retried,
                  highestProtectionLevel(server), flood.msPerJoin, flood.msPerJoinLastTenth,
                  layout.clients + flood.joined, flood.rawMsPerJoin, flood.rawMsPerJoinLastTenth,
                  flood.baselineMsPerJoin, flood.baselineMsPerJoinLastTenth,
                  std::chrono::duration<double>(JoinFlood::kQuietWindow).count(), 100.0 * flood.baselineCpuShare,
                  layout.clients, 100.0 * flood.afterCpuShare, layout.clients + flood.joined);
    result.churnReport = text;
    result.joinMs = flood.msPerJoin;
    result.joinMsLastTenth = flood.msPerJoinLastTenth;
    if (!voiceCovered)
      std::printf(
          "  the voice stopped before the last window after the flood ended (at most %d frames heard per client): "
          "the baseline after it is low\n",
          static_cast<int>(kHeardLimit));
  }
  probes.stop();
  crowd.stop();
  writeFrames(settings, arrivals, sentNs);
  const uint64_t warmUp = static_cast<uint64_t>(settings.probeRate / 2);
  for (size_t p = 0; p < 3; ++p) result.positions[p] = evaluate(arrivals[p], sentNs, warmUp, windows);
  result.cpuUsPerDatagram = cpuSeconds * 1e6 / static_cast<double>(std::max<uint64_t>(1, forwarded));
  // The copies go out in the order of the listeners' client ids.
  std::sort(listenerIds.begin(), listenerIds.end());
  result.fanOut = static_cast<int>(listenerIds.size());
  for (size_t p = 0; p < 3; ++p) {
    result.fanOutPosition[p] =
        static_cast<int>(std::lower_bound(listenerIds.begin(), listenerIds.end(), probeIds[p]) - listenerIds.begin()) +
        1;
  }
  return result;
}

// --- report ---

bool printSystem(const char* name, const SystemResult& r) {
  bool clean = true;
  for (size_t p = 0; p < 3; ++p) {
    const PositionResult& x = r.positions[p];
    std::printf("  %-7s %4d/%-4d %-10s %8" PRIu64 " %5" PRIu64 " %5" PRIu64 " %9" PRIu64 " %9.1f %9.1f %9.1f %9.1f\n",
                kPositionNames[p], r.fanOutPosition[p], r.fanOut, name, x.received, x.lost, x.repeated, x.outOfOrder,
                x.p50Us, x.p99Us, x.p999Us, x.maxUs);
    clean = clean && x.lost == 0 && x.repeated == 0 && x.outOfOrder == 0;
  }
  return clean;
}

struct CaseRecord {
  int clients = 0;
  int flood = 0;
  int round = 0;
  SystemResult relay, server;
};

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) { return optionValue(arg, name); };
    if (auto c = value("--clients")) {
      s.clientCounts = numberList(*c);
    } else if (auto v = value("--seconds")) {
      s.seconds = std::atof(v->c_str());
    } else if (auto r = value("--probe-rate")) {
      s.probeRate = std::atoi(r->c_str());
    } else if (auto b = value("--background")) {
      s.background = std::atoi(b->c_str());
    } else if (auto br = value("--background-rate")) {
      s.backgroundRate = std::atoi(br->c_str());
    } else if (arg == "--churn") {
      s.churn = true;
    } else if (auto jf = value("--join-flood")) {
      s.joinFloods = numberList(*jf);
    } else if (auto jw = value("--join-workers")) {
      s.joinWorkers = std::atoi(jw->c_str());
    } else if (auto n = value("--rounds")) {
      s.rounds = std::atoi(n->c_str());
    } else if (auto t = value("--udp-threads")) {
      s.udpThreads = std::atoi(t->c_str());
    } else if (auto p = value("--program")) {
      s.program = programBesideThisOne(*p);
    } else if (auto f = value("--frames-file")) {
      s.framesFile = *f;
    } else if (arg == "--pin") {
      s.pin = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients=N,N,...] [--seconds=S] [--probe-rate=R] [--background=N] "
                   "[--background-rate=R] [--churn] [--join-flood=N,N,...] [--join-workers=N] [--rounds=N] "
                   "[--udp-threads=N] [--program=PATH] [--frames-file=PATH] [--pin]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  const bool countsFit =
      !s.clientCounts.empty() && std::all_of(s.clientCounts.begin(), s.clientCounts.end(),
                                             [&](int n) { return n >= s.background + 5 && n <= 1500; });
  const double heard = s.seconds * (s.probeRate + s.background * s.backgroundRate);
  if (s.seconds <= 0 || s.probeRate < 1 || s.probeRate > 1000 || s.background < 0 || s.background > 20 ||
      s.backgroundRate < 1 || s.backgroundRate > 1000 || heard > kHeardLimit || !countsFit || s.rounds < 1 ||
      s.udpThreads < 0 || s.udpThreads > 5 || s.joinWorkers < 1 || s.joinWorkers > 64 ||
      std::any_of(s.joinFloods.begin(), s.joinFloods.end(), [](int n) { return n < 10 || n > 1500; })) {
    std::fprintf(
        stderr,
        "seconds positive, rates 1 to 1000, background speakers 0 to 20, at most 60000 voice packets per "
        "client, clients from background + 5 to 1500, rounds at least 1, udp threads 0 to 5, join floods of 10 "
        "to 1500 clients, 1 to 64 joining at once\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  killChildrenOnExit();  // a run that fails half way takes its servers with it
  const Settings settings = parseArguments(argc, argv);
  if (settings.pin && !pinApart()) fail("--pin: fewer than two CPUs to split");
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also in a file
  setenv("KL3_SOURCE_DIR", KL3_SOURCE_TREE, 0);
  registerTomcryptForTests(rijndaelDescriptor());
  startProcessCrypto(Cryptlib());

  std::printf(
      "probe speaker %d frames/s, %d background speaker(s) at %d/s, %.1f s per case (the first 0.5 s not "
      "timed), %u cores%s, server %s, %s\n",
      settings.probeRate, settings.background, settings.backgroundRate, settings.seconds,
      std::thread::hardware_concurrency(), settings.churn ? ", admin commands and joins in the server case" : "",
      settings.program.c_str(), cpuSplitText().c_str());
  std::vector<CaseRecord> records;
  bool clean = true;
  // The cases: each client count, or with --join-flood the first count and
  // each flood.
  std::vector<std::pair<int, int>> cases;
  if (settings.joinFloods.empty()) {
    for (int clients : settings.clientCounts) cases.emplace_back(clients, 0);
  } else {
    for (int flood : settings.joinFloods) cases.emplace_back(settings.clientCounts.front(), flood);
  }
  for (int round = 1; round <= settings.rounds; ++round) {
    for (const auto& [clients, flood] : cases) {
      Layout layout;
      layout.clients = clients;
      layout.background = settings.background;
      std::printf("round %d, %d clients%s, load average %s\n", round, clients,
                  flood > 0 ? (", " + std::to_string(flood) + " joining").c_str() : "", loadAverages().c_str());
      std::fflush(stdout);
      CaseRecord record;
      record.clients = clients;
      record.round = round;
      record.relay = runRelay(settings, layout);
      record.server = runServer(settings, layout, flood);
      record.flood = flood;
      std::printf("  %-7s %-9s %-10s %8s %5s %5s %9s %9s %9s %9s %9s\n", "probe", "copy", "system", "received", "lost",
                  "again", "reordered", "p50 us", "p99 us", "p99.9 us", "max us");
      printSystem("udp relay", record.relay);
      clean = printSystem("kl3server", record.server) && clean;
      for (size_t p = 0; p < 3; ++p) {
        const PositionResult& s = record.server.positions[p];
        const PositionResult& r = record.relay.positions[p];
        std::printf(
            "  added by kl3server, %-6s listener: p50 %+8.1f us, p99 %+8.1f us, p99.9 %+8.1f us (p50 ratio "
            "%.2f)\n",
            kPositionNames[p], s.p50Us - r.p50Us, s.p99Us - r.p99Us, s.p999Us - r.p999Us,
            r.p50Us > 0 ? s.p50Us / r.p50Us : 0);
      }
      std::printf(
          "  cpu per forwarded datagram: kl3server %.3f us, udp relay %.3f us, ratio %.2f\n",
          record.server.cpuUsPerDatagram, record.relay.cpuUsPerDatagram,
          record.relay.cpuUsPerDatagram > 0 ? record.server.cpuUsPerDatagram / record.relay.cpuUsPerDatagram : 0);
      if (!record.server.churnReport.empty()) std::printf("  meanwhile: %s\n", record.server.churnReport.c_str());
      std::fflush(stdout);
      records.push_back(record);
    }
  }
  std::printf("summary: added latency of the first listener (us over the relay) and cpu ratio, load average now %s\n",
              loadAverages().c_str());
  std::printf("  %5s %7s %10s %10s %10s %10s %10s\n", "round", "clients", "p50", "p99", "p99.9", "middle p50",
              "cpu ratio");
  for (const CaseRecord& r : records) {
    const PositionResult& s = r.server.positions[0];
    const PositionResult& b = r.relay.positions[0];
    std::printf("  %5d %7d %+10.1f %+10.1f %+10.1f %+10.1f %10.2f\n", r.round, r.clients, s.p50Us - b.p50Us,
                s.p99Us - b.p99Us, s.p999Us - b.p999Us, r.server.positions[1].p50Us - r.relay.positions[1].p50Us,
                r.relay.cpuUsPerDatagram > 0 ? r.server.cpuUsPerDatagram / r.relay.cpuUsPerDatagram : 0);
  }
  // The cost of a join with many clients in against one with few, from the
  // smallest and the largest flood of each round.
  for (int round = 1; round <= settings.rounds && settings.joinFloods.size() >= 2; ++round) {
    const CaseRecord* small = nullptr;
    const CaseRecord* large = nullptr;
    for (const CaseRecord& r : records) {
      if (r.round != round || r.flood == 0) continue;
      if (small == nullptr || r.flood < small->flood) small = &r;
      if (large == nullptr || r.flood > large->flood) large = &r;
    }
    if (small == nullptr || large == small || small->server.joinMsLastTenth <= 0) continue;
    std::printf(
        "round %d: ratio server cpu per join, last step of %d joining / last step of %d joining: %.2f (%.1f ms / "
        "%.1f ms); / the whole %d flood: %.2f (%.1f ms); whole floods %.2f\n",
        round, large->flood, small->flood, large->server.joinMsLastTenth / small->server.joinMsLastTenth,
        large->server.joinMsLastTenth, small->server.joinMsLastTenth, small->flood,
        small->server.joinMs > 0 ? large->server.joinMsLastTenth / small->server.joinMs : 0, small->server.joinMs,
        small->server.joinMs > 0 ? large->server.joinMs / small->server.joinMs : 0);
  }
  if (!clean) std::printf("probe frames were lost, repeated or reordered by kl3server (see above)\n");
  stopProcessCrypto();
  return clean ? 0 : 1;
}
