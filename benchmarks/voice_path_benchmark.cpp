// Lock-free voice-path reads and writes, as ratios to a mutex-guarded
// std::unordered_map measured in the same run:
//  - per received packet: Atom::load of the snapshot plus one find;
//  - per received packet: Atom::update with one set (the talk-time record).

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/atom.h"
#include "common/persistent_map.h"
#include "common/talk_time_map.h"

namespace {

// Sender ids run from 1 to this number. The filling loops count in uint16_t, so it has to stay
// below 65535, or c would wrap to 0 and the loop would never end.
constexpr uint16_t kClients = 512;

struct VoiceRecord {
  uint64_t channelId;
  uint32_t talkPower;
};
using RecordMap = PersistentMap<uint16_t, Box<VoiceRecord>>;

// One lock covers both maps, so a read of records and a write to talkTimes exclude each other.
struct MutexMap {
  std::mutex lock;
  std::unordered_map<uint16_t, VoiceRecord> records;
  std::unordered_map<uint16_t, uint64_t> talkTimes;
};

MutexMap& mutexMap() {
  static MutexMap m;
  static bool filled = [] {
    // The unsigned 8u keeps the quotient unsigned, since an int would be a narrowing error inside
    // the braces. Client 17 gets channelId 2 and talkPower 17.
    for (uint16_t c = 1; c <= kClients; ++c) m.records[c] = {c / 8u, c};
    return true;
  }();
  (void)filled;
  return m;
}

Atom<RecordMap>& snapshot() {
  static Atom<RecordMap> atom = [] {
    RecordMap map = RecordMap::empty();
    // set returns the changed map instead of altering this one, so its result has to be assigned
    // back.
    for (uint16_t c = 1; c <= kClients; ++c) map = map.set(c, Atom<VoiceRecord>::makeBox({c / 8u, c}));
    return Atom<RecordMap>(Atom<RecordMap>::makeBox(std::move(map)));
  }();
  return atom;
}

void BM_MutexMapFindPerPacket(benchmark::State& state) {
  MutexMap& m = mutexMap();
  uint16_t sender = 1;
  for (auto _ : state) {
    // Locking inside the loop makes every iteration pay for one lock and one unlock, as a single
    // packet would.
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.records.find(sender);
    // No check against end() is needed, because sender cycles through 1 to 512 and each of those
    // keys was filled in: 511 leads to 512, and 512 to 1.
    benchmark::DoNotOptimize(it->second.channelId);
    sender = static_cast<uint16_t>(sender % kClients + 1);
  }
}
BENCHMARK(BM_MutexMapFindPerPacket);

void BM_AtomLoadFindPerPacket(benchmark::State& state) {
  Atom<RecordMap>& atom = snapshot();
  uint16_t sender = 1;
  for (auto _ : state) {
    // The box is held for the whole iteration because record points to something found through it.
    Box<RecordMap> current = atom.load();
    const Box<VoiceRecord>* record = current->find(sender);
    benchmark::DoNotOptimize((*record)->channelId);
    sender = static_cast<uint16_t>(sender % kClients + 1);
  }
}
BENCHMARK(BM_AtomLoadFindPerPacket);

void BM_MutexMapSetPerPacket(benchmark::State& state) {
  MutexMap& m = mutexMap();
  uint16_t sender = 1;
  uint64_t now = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(m.lock);
    m.talkTimes[sender] = ++now;
    sender = static_cast<uint16_t>(sender % kClients + 1);
  }
}
BENCHMARK(BM_MutexMapSetPerPacket);

void BM_AtomUpdateSetPerPacket(benchmark::State& state) {
  // A local atom makes each call start from an empty map, so the first 512 updates add keys and
  // later ones replace values.
  Atom<TalkTimeMap> atom(Atom<TalkTimeMap>::makeBox(TalkTimeMap::empty()));
  uint16_t sender = 1;
  uint64_t now = 0;
  for (auto _ : state) {
    // Counting outside the lambda leaves it free of side effects, so running it again would store
    // the same time.
    ++now;
    atom.update([&](const Box<TalkTimeMap>& cur) { return Atom<TalkTimeMap>::makeBox(cur->set(sender, now)); });
    sender = static_cast<uint16_t>(sender % kClients + 1);
  }
}
BENCHMARK(BM_AtomUpdateSetPerPacket);

class RatioReporter : public bench::RatioReporter {
 public:
  void printRatios() const {
    // These strings have to match the function names, under which BENCHMARK registers the runs.
    printRatio("BM_AtomLoadFindPerPacket", "BM_MutexMapFindPerPacket");
    printRatio("BM_AtomUpdateSetPerPacket", "BM_MutexMapSetPerPacket");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  return 0;
}
