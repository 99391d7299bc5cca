// Handshake costs: the puzzle check against the same check on libtommath, a
// client's solve against one check, and cookies with and without AES-NI.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/cookie_key_ring.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/rsa_puzzle.h"

// After the usual report, each case is printed as a ratio to its baseline from
// the same run, so results compare across machines.
namespace bench {

inline std::vector<std::pair<std::string, std::string>>& ratios() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

inline void addRatio(std::string name, std::string baseline) {
  ratios().emplace_back(std::move(name), std::move(baseline));
}

inline int ratioMain(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, baseline] : ratios()) reporter.printRatio(name, baseline);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

namespace {

constexpr uint32_t kClientLevel = 10000;

// libtommath results the benchmarks cannot go on without.
void ok(mp_err result) {
  if (result != MP_OKAY) std::abort();
}

struct PuzzleSetup {
  PuzzleSetup() {
    registerTomcryptForTests(rijndaelDescriptor());
    random = std::make_unique<RandomNumber>();
    rsaPuzzleMakeKey(random->state(), RandomNumber::prngIndex(), &key);
    rsaPuzzlePrecompute(random->state(), RandomNumber::prngIndex(), 64, &key, 8, 4, kClientLevel, &info);
    unsigned long xLen = 64, XLen = 64;
    puzzleGetCurrentPuzzleData(*random, &info, x.data(), &xLen, X.data(), &XLen);
    y = solve();
  }

  std::array<uint8_t, 64> solve() const {
    mp_int v;
    ok(mp_init(&v));
    ok(mp_from_ubin(&v, x.data(), x.size()));
    for (uint32_t i = 0; i < kClientLevel; ++i) ok(mp_sqrmod(&v, &key.n, &v));
    std::array<uint8_t, 64> out{};
    size_t written = 0;
    const size_t size = mp_ubin_size(&v);
    ok(mp_to_ubin(&v, out.data() + (out.size() - size), size, &written));
    mp_clear(&v);
    return out;
  }

  std::unique_ptr<RandomNumber> random;
  Rsa_Puzzle_Key_Struct key;
  Rsa_Puzzle_Info info;
  std::array<uint8_t, 64> x{}, X{}, y{};
};

PuzzleSetup& puzzle() {
  static PuzzleSetup setup;
  return setup;
}

void BM_PuzzleCheck(benchmark::State& state) {
  PuzzleSetup& p = puzzle();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rsaPuzzleVerifySse(p.x.data(), p.X.data(), p.y.data(), &p.info));
  }
}
BENCHMARK(BM_PuzzleCheck);

// The same check, (X*y)^3 == x mod n, on libtommath's mp_mulmod. X is turned
// into its plain value once, outside the loop, to the baseline's advantage.
void BM_PuzzleCheckLibtommath(benchmark::State& state) {
  PuzzleSetup& p = puzzle();
  mp_int x, X, y, a, b, c, r;
  ok(mp_init_multi(&x, &X, &y, &a, &b, &c, &r, nullptr));
  ok(mp_from_ubin(&x, p.x.data(), 64));
  ok(mp_from_ubin(&X, p.X.data(), 64));
  ok(mp_2expt(&r, 28 * p.info.modulus.k));
  ok(mp_invmod(&r, &p.key.n, &r));
  ok(mp_mulmod(&X, &r, &p.key.n, &X));
  for (auto _ : state) {
    ok(mp_from_ubin(&y, p.y.data(), 64));
    ok(mp_mulmod(&X, &y, &p.key.n, &a));
    ok(mp_mulmod(&a, &a, &p.key.n, &b));
    ok(mp_mulmod(&a, &b, &p.key.n, &c));
    benchmark::DoNotOptimize(mp_cmp(&c, &x));
  }
  mp_clear_multi(&x, &X, &y, &a, &b, &c, &r, nullptr);
}
BENCHMARK(BM_PuzzleCheckLibtommath);

void BM_ClientSolveLevel10000(benchmark::State& state) {
  PuzzleSetup& p = puzzle();
  for (auto _ : state) benchmark::DoNotOptimize(p.solve());
}
BENCHMARK(BM_ClientSolveLevel10000)->Unit(benchmark::kMillisecond);

// The start's precomputation of one table at full size.
void BM_PrecomputeTable2500(benchmark::State& state) {
  PuzzleSetup& p = puzzle();
  for (auto _ : state) {
    Rsa_Puzzle_Info info;
    benchmark::DoNotOptimize(
        rsaPuzzlePrecompute(p.random->state(), RandomNumber::prngIndex(), 64, &p.key, 2500, 4, kClientLevel, &info));
  }
}
BENCHMARK(BM_PrecomputeTable2500)->Unit(benchmark::kMillisecond)->Iterations(1);

// A step-1 cookie (endpoint and value) and a sealed puzzle value (64 bytes
// encrypted and covered), on the ring's current path.
void sealCases(benchmark::State& state, bool aesNi) {
  if (aesNi && !cpuHasAesNi()) {
    state.SkipWithError("processor without AES-NI");
    return;
  }
  puzzle();  // registry filled
  if (!aesNi) {
    forceAesNiOff(true);
    unregister_cipher(&cpu_aes_desc);
    register_cipher(&rijndaelDescriptor());
  }
  {
    RandomNumberSlot slot;
    CookieKeyRing ring(slot);
    ring.initKeys();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9987);
    inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr);
    const uint8_t value[4] = {1, 2, 3, 4};
    uint8_t iv[16] = {};
    uint8_t data[64] = {};
    uint8_t cookie[kCookieSize];
    const bool withData = state.range(0) != 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(ring.seal(ring.currentSlot(), reinterpret_cast<const sockaddr*>(&peer), value, data,
                                         data, withData ? sizeof data : 0, cookie, iv, {.encrypt = withData}));
    }
  }
  if (!aesNi) {
    unregister_cipher(&rijndael_desc);
    forceAesNiOff(false);
    register_cipher(&rijndaelDescriptor());
  }
}

void BM_SealAesNi(benchmark::State& state) { sealCases(state, true); }
void BM_SealSoftware(benchmark::State& state) { sealCases(state, false); }
BENCHMARK(BM_SealAesNi)->Arg(0)->Arg(1);
BENCHMARK(BM_SealSoftware)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  bench::addRatio("BM_PuzzleCheck", "BM_PuzzleCheckLibtommath");
  bench::addRatio("BM_ClientSolveLevel10000", "BM_PuzzleCheck");
  bench::addRatio("BM_SealAesNi/0", "BM_SealSoftware/0");
  bench::addRatio("BM_SealAesNi/1", "BM_SealSoftware/1");
  return bench::ratioMain(argc, argv);
}
