/*
 * Runs the AES block cipher on the processor's own AES instructions and presents it through
 * libtomcrypt's cipher interface. Setup treats the caller's symmetric_key as a CpuAesSchedule and
 * fills it, either by expanding plain key bytes or by copying a finished record. Block encryption
 * and decryption then find the round keys through the record's keyOffset, so a successful setup
 * has to come first. The processor probe is cached process-wide and, together with the test
 * switch, decides which descriptor rijndaelDescriptor() hands out.
 */
#include "common/encryption/cpu_aes.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// Process-wide probe answer: 0 not asked yet, 1 present, 2 absent.
std::atomic<int> g_aesNiState{0};
// Kept apart from the probe answer, so clearing the switch brings the cached result back without
// another CPUID.
std::atomic<bool> g_aesNiForcedOff{false};

// Threads that arrive together may each run CPUID, but they all store the same answer, so no lock
// is needed.
bool probeAesNi() {
  int state = g_aesNiState.load(std::memory_order_acquire);
  if (state == 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the leaf is not supported, which counts as absent.
    bool present = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 25)) != 0;
    state = present ? 1 : 2;
    g_aesNiState.store(state, std::memory_order_release);
  }
  return state == 1;
}

// Rounds the storage address up to a multiple of 16: an address ending in 8 moves on by 8 bytes,
// one ending in 0 stays. At most 15 bytes are skipped, so the largest schedule (15 round keys, 240
// bytes) still fits in the storage.
uint8_t* alignedKeys(CpuAesSchedule* s) {
  auto p = reinterpret_cast<uintptr_t>(s->storage);
  return reinterpret_cast<uint8_t*>((p + 15) & ~uintptr_t{15});
}

// 16, 24 and 32 bytes give 10, 12 and 14 rounds. Other lengths also yield a number, so callers
// check the length themselves.
int roundsForKeyLength(int keyLength) { return keyLength / 4 + 6; }

// --- key expansion (AESKEYGENASSIST) -----------------------------------------

__attribute__((target("aes,sse2"))) inline __m128i expandStep128(__m128i key, __m128i assist) {
  // Only the top word of the assist, the substituted and rotated w3 with the round constant, is
  // wanted, so it is copied to all lanes.
  assist = _mm_shuffle_epi32(assist, 0xff);
  __m128i t = _mm_slli_si128(key, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) void expand128(const uint8_t* userKey, __m128i* ks) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(userKey));
  ks[0] = k;
// A macro because the round constant must be a compile-time immediate of the instruction; a loop
// variable would not do.
#define KL3_AES128_ROUND(i, rcon)                           \
  k = expandStep128(k, _mm_aeskeygenassist_si128(k, rcon)); \
  ks[i] = k;
  KL3_AES128_ROUND(1, 0x01)
  KL3_AES128_ROUND(2, 0x02)
  KL3_AES128_ROUND(3, 0x04)
  KL3_AES128_ROUND(4, 0x08)
  KL3_AES128_ROUND(5, 0x10)
  KL3_AES128_ROUND(6, 0x20)
  KL3_AES128_ROUND(7, 0x40)
  KL3_AES128_ROUND(8, 0x80)
  KL3_AES128_ROUND(9, 0x1b)
  KL3_AES128_ROUND(10, 0x36)
#undef KL3_AES128_ROUND
}

// Advances six key words at once: four in t1 and two in the low half of t3. The high half of t3
// carries no key words, so expand192 takes only its low half or overwrites the high one later.
__attribute__((target("aes,sse2"))) inline void expandStep192(__m128i* t1, __m128i* t2, __m128i* t3) {
  *t2 = _mm_shuffle_epi32(*t2, 0x55);
  __m128i t4 = _mm_slli_si128(*t1, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  *t1 = _mm_xor_si128(*t1, *t2);
  *t2 = _mm_shuffle_epi32(*t1, 0xff);
  t4 = _mm_slli_si128(*t3, 4);
  *t3 = _mm_xor_si128(*t3, t4);
  *t3 = _mm_xor_si128(*t3, *t2);
}

__attribute__((target("aes,sse2"))) inline __m128i lowHigh(__m128i a, __m128i b) {
  // low 64 bits of a, then low 64 bits of b
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 0));
}
__attribute__((target("aes,sse2"))) inline __m128i highLow(__m128i a, __m128i b) {
  // high 64 bits of a, then low 64 bits of b
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

__attribute__((target("aes,sse2"))) void expand192(const uint8_t* userKey, __m128i* ks) {
  // The key is 24 bytes: read it through a padded copy instead of past its end.
  alignas(16) uint8_t padded[32] = {};
  std::memcpy(padded, userKey, 24);
  __m128i t1 = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
  __m128i t3 = _mm_load_si128(reinterpret_cast<const __m128i*>(padded + 16));
  __m128i t2;
  ks[0] = t1;
  ks[1] = t3;
// Each step yields six words, one and a half round keys, so two steps fill three. That is why
// ks[1], ks[4], ks[7] and ks[10] are first stored half finished and completed with the low half of
// t1 after the next step.
#define KL3_AES192_STEP(rcon)               \
  t2 = _mm_aeskeygenassist_si128(t3, rcon); \
  expandStep192(&t1, &t2, &t3);
  KL3_AES192_STEP(0x01)
  ks[1] = lowHigh(ks[1], t1);
  ks[2] = highLow(t1, t3);
  KL3_AES192_STEP(0x02)
  ks[3] = t1;
  ks[4] = t3;
  KL3_AES192_STEP(0x04)
  ks[4] = lowHigh(ks[4], t1);
  ks[5] = highLow(t1, t3);
  KL3_AES192_STEP(0x08)
  ks[6] = t1;
  ks[7] = t3;
  KL3_AES192_STEP(0x10)
  ks[7] = lowHigh(ks[7], t1);
  ks[8] = highLow(t1, t3);
  KL3_AES192_STEP(0x20)
  ks[9] = t1;
  ks[10] = t3;
  KL3_AES192_STEP(0x40)
  ks[10] = lowHigh(ks[10], t1);
  ks[11] = highLow(t1, t3);
  KL3_AES192_STEP(0x80)
  ks[12] = t1;
#undef KL3_AES192_STEP
}

// Produces the even-numbered round keys, taking the rotated word and the round constant from the
// odd key before it.
__attribute__((target("aes,sse2"))) inline void expandStep256a(__m128i* t1, __m128i t2) {
  t2 = _mm_shuffle_epi32(t2, 0xff);
  __m128i t4 = _mm_slli_si128(*t1, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t1 = _mm_xor_si128(*t1, t4);
  *t1 = _mm_xor_si128(*t1, t2);
}

__attribute__((target("aes,sse2"))) inline void expandStep256b(__m128i t1, __m128i* t3) {
  // Lane 2 holds the last word substituted but not rotated and without a constant, which is what
  // AES-256 needs halfway through its eight-word step.
  __m128i t2 = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(t1, 0x00), 0xaa);
  __m128i t4 = _mm_slli_si128(*t3, 4);
  *t3 = _mm_xor_si128(*t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t3 = _mm_xor_si128(*t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  *t3 = _mm_xor_si128(*t3, t4);
  *t3 = _mm_xor_si128(*t3, t2);
}

__attribute__((target("aes,sse2"))) void expand256(const uint8_t* userKey, __m128i* ks) {
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(userKey));
  __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(userKey + 16));
  ks[0] = t1;
  ks[1] = t3;
#define KL3_AES256_STEP(i, rcon)                            \
  expandStep256a(&t1, _mm_aeskeygenassist_si128(t3, rcon)); \
  ks[i] = t1;                                               \
  expandStep256b(t1, &t3);                                  \
  ks[(i) + 1] = t3;
  KL3_AES256_STEP(2, 0x01)
  KL3_AES256_STEP(4, 0x02)
  KL3_AES256_STEP(6, 0x04)
  KL3_AES256_STEP(8, 0x08)
  KL3_AES256_STEP(10, 0x10)
  KL3_AES256_STEP(12, 0x20)
#undef KL3_AES256_STEP
  expandStep256a(&t1, _mm_aeskeygenassist_si128(t3, 0x40));
  // The six full steps end at ks[13]. Fourteen rounds need one more key, so only the first half of
  // a seventh step runs.
  ks[14] = t1;
}

// --- the record -------------------------------------------------------------

constexpr size_t roundKeyBytes(int rounds) { return 16 * (static_cast<size_t>(rounds) + 1); }

// Places the round keys at the first 16-byte boundary of the storage.
uint8_t* placeKeys(CpuAesSchedule* s) {
  uint8_t* keys = alignedKeys(s);
  s->keyOffset = static_cast<int32_t>(keys - reinterpret_cast<uint8_t*>(s));
  s->reserved = 0;
  return keys;
}

const uint8_t* roundKeys(const CpuAesSchedule* s) { return reinterpret_cast<const uint8_t*>(s) + s->keyOffset; }

// Copies a finished record into `out`, placing the keys anew because the two records may be
// aligned differently: the offset can be 16 in one and 24 in the other.
int setupFromRecord(const unsigned char* key, CpuAesSchedule* out) {
  CpuAesSchedule header;
  std::memcpy(&header, key, offsetof(CpuAesSchedule, storage));  // key may alias out
  const int32_t firstOffset = static_cast<int32_t>(offsetof(CpuAesSchedule, storage));
  // These bounds keep the copy inside the record: the offset is at most 31 and the keys at most
  // 240 bytes, so reading ends by byte 271 of 504.
  if ((header.keyLength != 16 && header.keyLength != 24 && header.keyLength != 32) ||
      header.rounds != roundsForKeyLength(header.keyLength) || header.keyOffset < firstOffset ||
      header.keyOffset >= firstOffset + 16) {
    return CRYPT_INVALID_KEYSIZE;
  }
  out->rounds = header.rounds;
  out->keyLength = header.keyLength;
  uint8_t* keys = placeKeys(out);
  // The offset comes from the local header because placeKeys has already rewritten the one in
  // `out`. With `key` aliasing `out` the ranges can overlap, hence memmove.
  std::memmove(keys, key + header.keyOffset, roundKeyBytes(header.rounds));
  return CRYPT_OK;
}

}  // namespace

bool cpuHasAesNi() { return !g_aesNiForcedOff.load(std::memory_order_relaxed) && probeAesNi(); }

void forceAesNiOff(bool off) { g_aesNiForcedOff.store(off, std::memory_order_relaxed); }

// The choice is made at each call; flipping the switch later does not change a descriptor already
// obtained.
const struct ltc_cipher_descriptor& rijndaelDescriptor() { return cpuHasAesNi() ? cpu_aes_desc : rijndael_desc; }

bool cpuAesExpandKey(const uint8_t* key, int keyLength, CpuAesSchedule& out) {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return false;
  // Each packet has a key of its own, so this runs per packet: the
  // encryption keys only, from the processor's key-generation instruction.
  out.rounds = roundsForKeyLength(keyLength);
  out.keyLength = keyLength;
  // The expansion functions store through __m128i pointers, which requires the 16-byte alignment
  // placeKeys provides.
  auto* ek = reinterpret_cast<__m128i*>(placeKeys(&out));
  if (keyLength == 16) {
    expand128(key, ek);
  } else if (keyLength == 24) {
    expand192(key, ek);
  } else {
    expand256(key, ek);
  }
  return true;
}

namespace {

// Encrypts the whole 16-byte blocks of `src` (`length` bytes) into `dst`
// under `schedule`, a CpuAesSchedule.
__attribute__((target("aes,sse2"))) void cpuAesEncryptBlocks(const void* schedule, size_t length, uint8_t* dst,
                                                             const uint8_t* src) {
  const auto* s = static_cast<const CpuAesSchedule*>(schedule);
  const auto* ek = reinterpret_cast<const __m128i*>(roundKeys(s));
  // A tail shorter than a block is left alone: 40 bytes process the blocks at 0 and 16 only. Each
  // block is loaded before it is stored, so dst may equal src.
  for (size_t at = 0; at + 16 <= length; at += 16) {
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)), _mm_loadu_si128(ek));
    for (int i = 1; i < s->rounds; ++i) b = _mm_aesenc_si128(b, _mm_loadu_si128(ek + i));
    b = _mm_aesenclast_si128(b, _mm_loadu_si128(ek + s->rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), b);
  }
}

}  // namespace

int cpu_aes_setup(const unsigned char* key, int keylen, int num_rounds, symmetric_key* skey) {
  LTC_ARGCHK(key != NULL);
  LTC_ARGCHK(skey != NULL);
  // Zero means the default. For a 504-byte record the formula gives 132, so passing its real
  // count, such as 10, is refused. A length like 17 passes here with 10 and is rejected by the
  // expansion.
  if (num_rounds != 0 && num_rounds != 2 * (keylen / 8) + 6) return CRYPT_INVALID_ROUNDS;
  auto* s = reinterpret_cast<CpuAesSchedule*>(skey);
  if (keylen == kCpuAesScheduleSize) return setupFromRecord(key, s);
  return cpuAesExpandKey(key, keylen, *s) ? CRYPT_OK : CRYPT_INVALID_KEYSIZE;
}

int cpu_aes_ecb_encrypt(const unsigned char* pt, unsigned char* ct, symmetric_key* skey) {
  LTC_ARGCHK(pt != NULL);
  LTC_ARGCHK(ct != NULL);
  LTC_ARGCHK(skey != NULL);
  cpuAesEncryptBlocks(skey, 16, ct, pt);
  return CRYPT_OK;
}

__attribute__((target("aes,sse2"))) int cpu_aes_ecb_decrypt(const unsigned char* ct, unsigned char* pt,
                                                            symmetric_key* skey) {
  LTC_ARGCHK(pt != NULL);
  LTC_ARGCHK(ct != NULL);
  LTC_ARGCHK(skey != NULL);
  // The equivalent inverse cipher: round keys in reverse order, the inner
  // ones through inverse mix-columns (one instruction each, so no second
  // schedule is kept for the rare direct decryption).
  const auto* s = reinterpret_cast<const CpuAesSchedule*>(skey);
  const auto* ek = reinterpret_cast<const __m128i*>(roundKeys(s));
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ct)), _mm_loadu_si128(ek + s->rounds));
  // With 10 rounds this uses keys 9 down to 1; keys 10 and 0 are applied outside the loop without
  // inverse mix-columns.
  for (int i = s->rounds - 1; i > 0; --i) b = _mm_aesdec_si128(b, _mm_aesimc_si128(_mm_loadu_si128(ek + i)));
  b = _mm_aesdeclast_si128(b, _mm_loadu_si128(ek));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pt), b);
  return CRYPT_OK;
}

int cpu_aes_test() {
  // Asks the probe directly, so the hardware path is tested even while the switch is on.
  if (!probeAesNi()) return CRYPT_NOP;
  struct Vector {
    int keyLength;
    uint8_t ct[16];
  };
  static const Vector vectors[] = {
      {16, {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}},
      {24, {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91}},
      {32, {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89}},
  };
  uint8_t key[32];
  uint8_t pt[16];
  // The key is the bytes 0 to 31, and shorter key lengths use its beginning.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) pt[i] = static_cast<uint8_t>(0x11 * i);

  symmetric_key skey;
  for (const Vector& v : vectors) {
    uint8_t out[16];
    uint8_t back[16];
    if (cpu_aes_setup(key, v.keyLength, 0, &skey) != CRYPT_OK) return CRYPT_FAIL_TESTVECTOR;
    cpu_aes_ecb_encrypt(pt, out, &skey);
    cpu_aes_ecb_decrypt(out, back, &skey);
    if (std::memcmp(out, v.ct, 16) != 0 || std::memcmp(back, pt, 16) != 0) return CRYPT_FAIL_TESTVECTOR;

    // A thousand chained encryptions followed by as many decryptions must return to zero; this
    // also exercises both operations in place.
    uint8_t block[16] = {};
    for (int i = 0; i < 1000; ++i) cpu_aes_ecb_encrypt(block, block, &skey);
    for (int i = 0; i < 1000; ++i) cpu_aes_ecb_decrypt(block, block, &skey);
    static const uint8_t zero[16] = {};
    if (std::memcmp(block, zero, 16) != 0) return CRYPT_FAIL_TESTVECTOR;
  }
  return CRYPT_OK;
}

// There is nothing to free, since the schedule lies inside the caller's symmetric_key.
void cpu_aes_done(symmetric_key*) {}

int cpu_aes_keysize(int* keysize) {
  LTC_ARGCHK(keysize != NULL);
  if (*keysize < 16) return CRYPT_INVALID_KEYSIZE;
  *keysize = 16;
  return CRYPT_OK;
}

namespace {

// Hooks not set here stay null, and libtomcrypt's modes then go block by block through ecb_encrypt
// and ecb_decrypt. The length limits describe plain keys, not the schedule record that setup also
// takes.
ltc_cipher_descriptor makeDescriptor() {
  ltc_cipher_descriptor d{};  // no accelerated mode operations
  d.name = "rijndael";
  d.ID = 6;
  d.min_key_length = 16;
  d.max_key_length = 32;
  d.block_length = 16;
  d.default_rounds = 10;
  d.setup = cpu_aes_setup;
  d.ecb_encrypt = cpu_aes_ecb_encrypt;
  d.ecb_decrypt = cpu_aes_ecb_decrypt;
  d.test = cpu_aes_test;
  d.done = cpu_aes_done;
  d.keysize = cpu_aes_keysize;
  return d;
}

}  // namespace

const struct ltc_cipher_descriptor cpu_aes_desc = makeDescriptor();
