// Compression of command blocks: compress and decompress throughput of the
// LZ block codec on stored test inputs (server command texts, a 1 MiB mix,
// random bytes), each as a ratio to a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/packet/lz_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kInputs[] = {"command_channellist", "command_initserver", "mixed_1mib", "random_5000"};

Bytes readInput(const std::string& name) {
  // Binary mode keeps the bytes exact. A file that cannot be opened yields an empty vector, which
  // main treats as a missing input.
  std::ifstream file(std::filesystem::path(KL3_SOURCE_TREE) / "tests/common/packet/data/lz_blocks" / (name + ".in"),
                     std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Both codecs run through the same function pointers, so the copy bears the same call cost as the
// LZ code. compress is given no output capacity: its caller must provide the input size plus
// `overhead` bytes.
struct Codec {
  const char* name;
  size_t (*compress)(const uint8_t*, size_t, uint8_t*);
  size_t (*decompress)(const uint8_t*, size_t, uint8_t*, size_t);
  size_t overhead;
};

// The floor of both directions: moving the bytes once.
size_t copyIn(const uint8_t* src, size_t size, uint8_t* dst) {
  std::memcpy(dst, src, size);
  return size;
}
size_t copyOut(const uint8_t* block, size_t blockLength, uint8_t* dst, size_t dstCapacity) {
  // Since main admits no empty input, a result of 0 can't equal the input size and decompressRun
  // reports it as an error.
  if (blockLength > dstCapacity) return 0;
  std::memcpy(dst, block, blockLength);
  return blockLength;
}

const Codec kBaseline{"copy", copyIn, copyOut, 0};
const Codec kSubject{"lz", lzblock::compress, lzblock::decompress, lzblock::kOverhead};

// Throughput counts input bytes, not compressed ones, so both codecs are measured on the same
// scale.
void compressRun(benchmark::State& state, const Codec& codec, const Bytes& input) {
  Bytes block(input.size() + codec.overhead);
  size_t size = 0;
  for (auto _ : state) {
    size = codec.compress(input.data(), input.size(), block.data());
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  // `size` is left from the last iteration. A 1000-byte input packed into 400 bytes gives 40; the
  // copy gives 100. The division relies on a non-empty input.
  state.counters["ratio%"] = 100.0 * static_cast<double>(size) / static_cast<double>(input.size());
}

void decompressRun(benchmark::State& state, const Codec& codec, const Bytes& input) {
  Bytes block(input.size() + codec.overhead);
  // The block is first allocated for the worst case, then cut to the length compress returned,
  // because decompress takes the block's exact length.
  block.resize(codec.compress(input.data(), input.size(), block.data()));
  Bytes out(input.size());
  for (auto _ : state) {
    const size_t size = codec.decompress(block.data(), block.size(), out.data(), out.size());
    // The full comparison runs in every iteration for both codecs, so it is part of both times.
    if (size != input.size() || out != input) {
      state.SkipWithError("block does not decode to its input");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Registration and printRatios both build names here, such as "compress/lz/random_5000"; a ratio
// is found only while the two agree.
std::string runName(const char* op, const Codec& codec, const std::string& input) {
  return std::string(op) + "/" + codec.name + "/" + input;
}

class RatioReporter : public bench::RatioReporter {
 public:
  // Time of the codec over the baseline's time: below 1 is faster.
  void printRatios() const {
    for (const char* op : {"compress", "decompress"}) {
      for (const char* input : kInputs) {
        double r = 0;
        // A pair for which no ratio is available is left out of the table.
        if (ratio(runName(op, kSubject, input), runName(op, kBaseline, input), r))
          std::printf("%-10s %-20s %s/%s time = %.2f\n", op, input, kSubject.name, kBaseline.name, r);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Bytes> inputs;
  for (const char* name : kInputs) {
    inputs[name] = readInput(name);
    if (inputs[name].empty()) {
      std::fprintf(stderr, "missing input %s\n", name);
      return 1;
    }
  }
  for (const Codec* codec : {&kBaseline, &kSubject}) {
    for (const auto& [name, bytes] : inputs) {
      // The lambdas keep this pointer until the benchmarks run. It stays valid because the map is
      // no longer changed and outlives the run.
      const Bytes* input = &bytes;
      benchmark::RegisterBenchmark(runName("compress", *codec, name).c_str(),
                                   [codec, input](benchmark::State& state) { compressRun(state, *codec, *input); });
      benchmark::RegisterBenchmark(runName("decompress", *codec, name).c_str(),
                                   [codec, input](benchmark::State& state) { decompressRun(state, *codec, *input); });
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  return 0;
}
