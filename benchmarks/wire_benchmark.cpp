// Packet protection costs, as ratios to baselines of the same run:
//  - seal plus open of a 100-byte voice packet (cached key) over one
//    AES-128-CTR pass of the same bytes;
//  - the AES-NI "rijndael" block over libtomcrypt's software AES.

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <tomcrypt.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/encryption/connection_crypto.h"
#include "common/encryption/eax.h"
#include "common/encryption/cpu_aes.h"

namespace {

// Holds -1 until setUp stores the table index. It is a global because a benchmark function
// receives only its state.
int g_softwareCipher = -1;

void setUp() {
  register_cipher(&rijndaelDescriptor());
  register_hash(&sha1_desc);
  register_hash(&sha256_desc);
  // This is a copy of aes_desc under its own ID, because register_cipher returns the existing slot
  // for an ID it already knows. The separate name keeps lookups of "rijndael" from finding it.
  static ltc_cipher_descriptor software = aes_desc;
  software.ID = 250;
  software.name = "software-aes";
  g_softwareCipher = register_cipher(&software);
}

ConnectionCrypto establishedCrypto() {
  ConnectionCrypto crypto;
  crypto.setCryptoMode(ConnectionCrypto::kCryptoModeNew);
  std::vector<uint8_t> secret(64, 0x42);
  crypto.initCrypto(secret.data(), "bench");
  return crypto;
}

void BM_CtrPass100(benchmark::State& state) {
  uint8_t key[16] = {1}, iv[16] = {2}, data[100] = {};
  const int cipher = find_cipher("rijndael");
  for (auto _ : state) {
    symmetric_CTR ctr;
    // Starting the counter mode inside the loop puts the key schedule into the cost of each pass.
    ctr_start(cipher, iv, key, 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctr);
    ctr_encrypt(data, data, sizeof data, &ctr);
    ctr_done(&ctr);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_CtrPass100);

void BM_SealOpenVoice100(benchmark::State& state) {
  ConnectionCrypto crypto = establishedCrypto();
  uint8_t packet[100] = {};
  uint16_t id = 0;
  for (auto _ : state) {
    PacketKeyNonce k;
    // Only the packet id changes between iterations; it wraps from 65535 to 0.
    crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, id++, 0, 0, k);
    // The 100 bytes are split into 8 at the front, 3 from offset 8 and 89 from offset 11. open
    // then works on the bytes that seal has just left in the same buffer.
    eax::seal(k.key(), k.nonce(), packet + 8, 3, packet + 11, sizeof packet - 11, packet);
    const bool ok = eax::open(k.key(), k.nonce(), packet + 8, 3, packet + 11, sizeof packet - 11, packet);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SealOpenVoice100);

void blocks(benchmark::State& state, int cipher) {
  uint8_t key[16] = {3}, block[16] = {};
  symmetric_key skey;
  // The key is scheduled once outside the loop, so only block encryption is timed.
  cipher_descriptor[cipher].setup(key, 16, 0, &skey);
  for (auto _ : state) {
    // Each block's output is the next one's input, so the 64 calls form a dependent chain and
    // cannot overlap. One iteration covers 1024 bytes.
    for (int i = 0; i < 64; ++i) cipher_descriptor[cipher].ecb_encrypt(block, block, &skey);
    benchmark::DoNotOptimize(block);
  }
}
void BM_SoftwareAesBlocks(benchmark::State& state) { blocks(state, g_softwareCipher); }
void BM_RijndaelBlocks(benchmark::State& state) { blocks(state, find_cipher("rijndael")); }
BENCHMARK(BM_SoftwareAesBlocks);
BENCHMARK(BM_RijndaelBlocks);

class RatioReporter : public bench::RatioReporter {
 public:
  void printRatios() const {
    printRatio("BM_SealOpenVoice100", "BM_CtrPass100");
    printRatio("BM_RijndaelBlocks", "BM_SoftwareAesBlocks");
    // Tells the reader how to take the second ratio: with software AES on both sides it should be
    // near 1.
    std::printf("rijndael is %s\n", cpuHasAesNi() ? "the AES-NI cipher" : "libtomcrypt's software AES");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Has to precede the run, since the benchmarks index the cipher table with what is registered
  // here.
  setUp();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  return 0;
}
