#include "common/encryption/cpu_eax.h"

#include <emmintrin.h>
#include <string.h>  // explicit_bzero
#include <wmmintrin.h>

#include <algorithm>
#include <cstring>

#include "common/encryption/cpu_aes.h"

#include <nettle/memops.h>

// EAX as its authors defined it: N' = OMAC0(nonce), H = OMAC1(header),
// CTR from N', C = OMAC2(ciphertext), tag = N' ^ H ^ C. OMACt(M) is the
// CMAC of the block [t] followed by M, so its first step E([t]) needs no
// subkey and the three of them go into one batch with L = E(0); for the
// 16-byte nonce the second step is the last (nonce ^ B) and pairs with the
// header's last one.

namespace {

#define KL3_AES_TARGET __attribute__((target("aes,sse2")))

constexpr size_t kBlock = 16;
constexpr int kRounds = 10;
// Counter blocks encrypted side by side: the AES unit takes a new block
// every cycle while each one waits several cycles per round.
constexpr size_t kCounterBatch = 4;

struct RoundKeys {
  __m128i k[kRounds + 1];
};

// The subkeys of OMAC: B = 2L for a full last block, P = 4L for a padded one.
struct Subkeys {
  __m128i full;
  __m128i padded;
};

template <size_t N>
KL3_AES_TARGET inline __attribute__((always_inline)) void encryptBlocks(const RoundKeys& rk, __m128i (&b)[N]) {
  for (size_t i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], rk.k[0]);
  for (int r = 1; r < kRounds; ++r) {
    for (size_t i = 0; i < N; ++i) b[i] = _mm_aesenc_si128(b[i], rk.k[r]);
  }
  for (size_t i = 0; i < N; ++i) b[i] = _mm_aesenclast_si128(b[i], rk.k[kRounds]);
}

KL3_AES_TARGET inline __m128i encryptOne(const RoundKeys& rk, __m128i block) {
  __m128i b[1] = {block};
  encryptBlocks(rk, b);
  return b[0];
}

KL3_AES_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KL3_AES_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The first `n` (< 16) bytes of `p`, then zeros; with `mark`, 0x80 after them.
KL3_AES_TARGET inline __m128i loadShort(const uint8_t* p, size_t n, bool mark) {
  alignas(16) uint8_t b[kBlock] = {};
  std::memcpy(b, p, n);
  if (mark) b[n] = 0x80;
  return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
}

KL3_AES_TARGET inline void storeShort(uint8_t* p, __m128i v, size_t n) {
  alignas(16) uint8_t b[kBlock];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
  std::memcpy(p, b, n);
}

uint64_t readBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// The block as a big-endian 128-bit number, in two halves.
struct Wide {
  uint64_t high;
  uint64_t low;
};

KL3_AES_TARGET inline Wide toWide(__m128i v) {
  alignas(16) uint8_t b[kBlock];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
  return Wide{readBE64(b), readBE64(b + 8)};
}

KL3_AES_TARGET inline __m128i fromWide(uint64_t high, uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                        static_cast<long long>(__builtin_bswap64(high)));
}

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1.
KL3_AES_TARGET inline __m128i doubled(__m128i v) {
  const Wide w = toWide(v);
  const uint64_t carry = w.high >> 63;
  return fromWide((w.high << 1) | (w.low >> 63), (w.low << 1) ^ (0x87 & (0 - carry)));
}

// The block [t]: fifteen zero bytes and t.
KL3_AES_TARGET inline __m128i tweak(uint8_t t) {
  return _mm_set_epi8(static_cast<char>(t), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// OMACt of `m` up to its last encryption: given E([t]) as `state`, chains all
// blocks but the last and returns what the last encryption takes.
KL3_AES_TARGET inline __m128i omacLastInput(const RoundKeys& rk, __m128i state, uint8_t t, const uint8_t* m, size_t n,
                                            const Subkeys& sub) {
  if (n == 0) return _mm_xor_si128(tweak(t), sub.full);  // [t] itself is the last block
  while (n > kBlock) {
    state = encryptOne(rk, _mm_xor_si128(state, load(m)));
    m += kBlock;
    n -= kBlock;
  }
  const __m128i last =
      n == kBlock ? _mm_xor_si128(load(m), sub.full) : _mm_xor_si128(loadShort(m, n, true), sub.padded);
  return _mm_xor_si128(state, last);
}

// XORs the key stream from counter `start` (incremented as one 128-bit
// big-endian number) into `data`.
KL3_AES_TARGET void counterPass(const RoundKeys& rk, __m128i start, uint8_t* data, size_t length) {
  const Wide base = toWide(start);
  uint64_t index = 0;
  for (size_t at = 0; at < length; at += kCounterBatch * kBlock) {
    __m128i stream[kCounterBatch];
    for (size_t i = 0; i < kCounterBatch; ++i) {
      const uint64_t low = base.low + index + i;
      stream[i] = fromWide(base.high + (low < base.low ? 1 : 0), low);
    }
    index += kCounterBatch;
    encryptBlocks(rk, stream);
    for (size_t i = 0; i < kCounterBatch; ++i) {
      const size_t offset = at + i * kBlock;
      if (offset >= length) break;
      const size_t n = std::min(kBlock, length - offset);
      if (n == kBlock) {
        store(data + offset, _mm_xor_si128(load(data + offset), stream[i]));
      } else {
        storeShort(data + offset, _mm_xor_si128(loadShort(data + offset, n, false), stream[i]), n);
      }
    }
  }
}

// One packet's key schedule and the parts of its tag that do not depend on
// the data: N' (the counter start) and H.
struct PacketState {
  RoundKeys rk;
  Subkeys sub;
  __m128i dataMacStart;  // E([2])
  __m128i nonceMac;      // N'
  __m128i headerMac;     // H
};

KL3_AES_TARGET void begin(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength,
                          PacketState& s) {
  CpuAesSchedule record;
  cpuAesExpandKey(key, 16, record);
  const uint8_t* keys = reinterpret_cast<const uint8_t*>(&record) + record.keyOffset;
  for (int i = 0; i <= kRounds; ++i) s.rk.k[i] = load(keys + static_cast<size_t>(i) * kBlock);
  explicit_bzero(&record, sizeof record);

  __m128i first[3] = {_mm_setzero_si128(), tweak(1), tweak(2)};
  encryptBlocks(s.rk, first);
  s.sub.full = doubled(first[0]);
  s.sub.padded = doubled(s.sub.full);
  s.dataMacStart = first[2];

  __m128i second[2] = {_mm_xor_si128(_mm_xor_si128(first[0], load(nonce)), s.sub.full),
                       omacLastInput(s.rk, first[1], 1, header, headerLength, s.sub)};
  encryptBlocks(s.rk, second);
  s.nonceMac = second[0];
  s.headerMac = second[1];
}

KL3_AES_TARGET __m128i tagOf(const PacketState& s, const uint8_t* ciphertext, size_t length) {
  const __m128i dataMac = encryptOne(s.rk, omacLastInput(s.rk, s.dataMacStart, 2, ciphertext, length, s.sub));
  return _mm_xor_si128(_mm_xor_si128(s.nonceMac, s.headerMac), dataMac);
}

}  // namespace

KL3_AES_TARGET void cpuEaxSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength,
                               uint8_t* data, size_t length, uint8_t* tag) {
  PacketState s;
  begin(key, nonce, header, headerLength, s);
  counterPass(s.rk, s.nonceMac, data, length);
  storeShort(tag, tagOf(s, data, length), 8);
  explicit_bzero(&s, sizeof s);
}

KL3_AES_TARGET bool cpuEaxOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength,
                               uint8_t* data, size_t length, const uint8_t* tag) {
  PacketState s;
  begin(key, nonce, header, headerLength, s);
  alignas(16) uint8_t computed[kBlock];
  _mm_store_si128(reinterpret_cast<__m128i*>(computed), tagOf(s, data, length));
  const bool matches = memeql_sec(computed, tag, 8) != 0;
  if (matches) counterPass(s.rk, s.nonceMac, data, length);
  explicit_bzero(&s, sizeof s);
  explicit_bzero(computed, sizeof computed);
  return matches;
}
