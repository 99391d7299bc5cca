/*
 * Converts byte strings to 28-bit limbs and does modular arithmetic on them in fixed buffers. A
 * modulus record has to be set up first: multiply, square and power build column sums in a local
 * array and pass them to one Montgomery reduction, which uses the record's precomputed values.
 * Remainder and inversion work bit by bit instead and need only n itself.
 */
#include "crypto/sse_bignum.h"

#include <emmintrin.h>

#include <cstring>

#include "log/log.h"

int sseUsed(const uint32_t* a, int limbs) {
  while (limbs > 0 && a[limbs - 1] == 0) --limbs;
  return limbs;
}

int sseFromBytes(const uint8_t* bytes, size_t length, uint32_t out[kSseLimbs]) {
  std::memset(out, 0, kSseLimbs * sizeof(uint32_t));
  uint64_t acc = 0;
  int bits = 0;
  int limb = 0;
  // Bytes are taken from the last one back, so acc holds at most 27 + 8 bits. For 12 34 56 78 the
  // fourth byte fills limb 0 with 0x2345678 and leaves 1 for limb 1. A full 64 bytes end in limb
  // 18.
  for (size_t i = length; i-- > 0;) {
    acc |= static_cast<uint64_t>(bytes[i]) << bits;
    bits += 8;
    if (bits >= kSseLimbBits) {
      out[limb++] = static_cast<uint32_t>(acc) & kSseLimbMask;
      acc >>= kSseLimbBits;
      bits -= kSseLimbBits;
    }
  }
  if (bits > 0 && limb < kSseLimbs) out[limb] = static_cast<uint32_t>(acc);
  return sseUsed(out, kSseLimbs);
}

void sseToBytes(const uint32_t a[kSseLimbs], uint8_t out[kSseBytes]) {
  uint64_t acc = 0;
  int bits = 0;
  int limb = 0;
  for (size_t i = kSseBytes; i-- > 0;) {
    // One limb yields three bytes and leaves 4 bits, so the next limb is joined above them; two
    // limbs make seven bytes.
    if (bits < 8 && limb < kSseLimbs) {
      acc |= static_cast<uint64_t>(a[limb++]) << bits;
      bits += kSseLimbBits;
    }
    out[i] = static_cast<uint8_t>(acc);
    acc >>= 8;
    bits -= 8;
  }
}

uint32_t sseAdd(const uint32_t* a, const uint32_t* b, uint32_t* out, int limbs) {
  uint32_t carry = 0;
  for (int i = 0; i < limbs; ++i) {
    // Two 28-bit limbs plus a carry stay below 2^29. Reading both before out[i] is written lets
    // out be a or b.
    const uint32_t s = a[i] + b[i] + carry;
    out[i] = s & kSseLimbMask;
    carry = s >> kSseLimbBits;
  }
  return carry;
}

void sseSub(const uint32_t* a, const uint32_t* b, uint32_t* out, int limbs) {
  uint32_t borrow = 0;
  for (int i = 0; i < limbs; ++i) {
    const uint32_t d = a[i] - b[i] - borrow;
    out[i] = d & kSseLimbMask;
    // A negative difference wraps and sets bit 31: 0 - 1 stores 0xFFFFFFF and borrows 1 from the
    // next limb.
    borrow = d >> 31;
  }
}

bool sseLess(const uint32_t* a, const uint32_t* b, int limbs) {
  for (int i = limbs; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool sseMontgomerySetup(uint32_t n0, uint32_t* rho) {
  if ((n0 & 1) == 0) return false;
  // Each step doubles the correct low bits: 1 -> 2 -> 4 -> 8 -> 16 -> 32.
  uint32_t inv = n0;  // right modulo 2^3 already for odd n0
  // An odd number squared is 1 modulo 8, so the start has 3 right bits and four rounds give 6, 12,
  // 24 and 48, past the 28 needed.
  for (int i = 0; i < 4; ++i) inv *= 2 - n0 * inv;
  *rho = (0u - inv) & kSseLimbMask;
  return true;
}

namespace {

// a = 2a mod n for a < n (the doubled value still fits 20 limbs).
void doubleMod(uint32_t* a, const SseModulus& m) {
  sseAdd(a, a, a, kSseLimbs);
  if (!sseLess(a, m.n, kSseLimbs)) sseSub(a, m.n, a, kSseLimbs);
}

}  // namespace

void sseMontgomeryNormalization(const SseModulus& m, uint32_t out[kSseLimbs]) {
  std::memset(out, 0, kSseLimbs * sizeof(uint32_t));
  out[0] = 1;
  for (int i = 0; i < kSseLimbBits * m.k; ++i) doubleMod(out, m);
}

void sseSpreadModulus(SseModulus& m) {
  for (int i = 0; i < kSseLimbs; ++i) m.spread[i] = m.n[i];
}

// At most 19 limbs are accepted, which leaves a zero limb above n for odd k and room for the sum
// of two residues. On false the record is only partly filled.
bool sseModulusSetup(const uint32_t n[kSseLimbs], SseModulus& m) {
  std::memcpy(m.n, n, sizeof m.n);
  m.k = sseUsed(n, kSseLimbs);
  // The reduction reads n two limbs at a time and writes up to 2k+1 columns.
  if (m.k == 0 || m.k >= kSseLimbs || !sseMontgomerySetup(n[0], &m.rho)) return false;
  sseSpreadModulus(m);
  sseMontgomeryNormalization(m, m.rModN);
  // R^2 mod n: R mod n doubled another 28k times.
  std::memcpy(m.r2ModN, m.rModN, sizeof m.r2ModN);
  for (int i = 0; i < kSseLimbBits * m.k; ++i) doubleMod(m.r2ModN, m);
  return true;
}

__attribute__((target("sse2"))) void sseMontgomeryReduce(uint64_t* t, const SseModulus& m, uint32_t out[kSseLimbs]) {
  const int k = m.k;
  for (int i = 0; i < k; ++i) {
    // mi makes t[i] + mi * n[0] divisible by 2^28. With n = 5, rho is 53687091; t[0] = 1 gives mi
    // * 5 + 1 = 2^28, so a carry of 1 moves up.
    const uint32_t mi = (static_cast<uint32_t>(t[i]) * m.rho) & kSseLimbMask;
    const __m128i mv = _mm_set1_epi64x(mi);
    // t[i + j] += mi * n[j], two columns per multiply; n's padding limb is 0.
    for (int j = 0; j < k; j += 2) {
      const __m128i nv = _mm_load_si128(reinterpret_cast<const __m128i*>(m.spread + j));
      // For odd i this address is only 8-byte aligned, hence the unaligned load and store.
      __m128i* column = reinterpret_cast<__m128i*>(t + i + j);
      _mm_storeu_si128(column, _mm_add_epi64(_mm_loadu_si128(column), _mm_mul_epu32(nv, mv)));
    }
    // Must come before the next round, whose multiplier is taken from the low bits of t[i + 1].
    t[i + 1] += t[i] >> kSseLimbBits;  // t[i] is now 0 modulo 2^28
  }
  uint64_t carry = 0;
  for (int j = 0; j < kSseLimbs; ++j) {
    const uint64_t v = (j <= k ? t[k + j] : 0) + carry;
    out[j] = static_cast<uint32_t>(v) & kSseLimbMask;
    carry = v >> kSseLimbBits;
  }
  // The result is below 2n: one subtraction reduces it fully.
  if (!sseLess(out, m.n, kSseLimbs)) sseSub(out, m.n, out, kSseLimbs);
}

namespace {

// Column sums of a*b over 20 limbs; 20 products of 56 bits stay below 2^61.
void columnProduct(const uint32_t* a, const uint32_t* b, uint64_t t[kSseWideLimbs + 2]) {
  std::memset(t, 0, (kSseWideLimbs + 2) * sizeof(uint64_t));
  for (int i = 0; i < kSseLimbs; ++i) {
    if (a[i] == 0) continue;
    const uint64_t ai = a[i];
    for (int j = 0; j < kSseLimbs; ++j) t[i + j] += ai * b[j];
  }
}

}  // namespace

// The product is complete in t before out is written, so out may be a or b. Two factors in
// Montgomery form, aR and bR, give abR.
void sseMulMont(const uint32_t* a, const uint32_t* b, const SseModulus& m, uint32_t out[kSseLimbs]) {
  alignas(16) uint64_t t[kSseWideLimbs + 2];
  columnProduct(a, b, t);
  sseMontgomeryReduce(t, m, out);
}

void sseSqrMont(const uint32_t* a, const SseModulus& m, uint32_t out[kSseLimbs]) {
  alignas(16) uint64_t t[kSseWideLimbs + 2];
  std::memset(t, 0, sizeof t);
  // Symmetric terms once, doubled.
  for (int i = 0; i < kSseLimbs; ++i) {
    const uint64_t ai = a[i];
    for (int j = i + 1; j < kSseLimbs; ++j) t[i + j] += ai * a[j];
  }
  // Only the cross terms are doubled, so this runs before the squares are added: limbs 3 and 5
  // give columns 9, 2 * 15 and 25.
  for (int i = 0; i < kSseWideLimbs; ++i) t[i] <<= 1;
  for (int i = 0; i < kSseLimbs; ++i) t[2 * i] += static_cast<uint64_t>(a[i]) * a[i];
  sseMontgomeryReduce(t, m, out);
}

void sseMulMontPair(const uint32_t* a1, const uint32_t* b1, const uint32_t* a2, const uint32_t* b2, const SseModulus& m,
                    uint32_t out1[kSseLimbs], uint32_t out2[kSseLimbs]) {
  alignas(16) uint64_t t1[kSseWideLimbs + 2];
  alignas(16) uint64_t t2[kSseWideLimbs + 2];
  columnProduct(a1, b1, t1);
  columnProduct(a2, b2, t2);
  sseMontgomeryReduce(t1, m, out1);
  sseMontgomeryReduce(t2, m, out2);
}

// Scans e from its lowest bit while power is squared. For e = 5, result becomes b, power goes to
// b^2 and b^4, and the last bit gives b^5 without a further squaring. A zero e skips the loop and
// yields R mod n, which is 1 in Montgomery form.
void sseExptMont(const uint32_t* base, const uint32_t* e, int eLimbs, const SseModulus& m, uint32_t out[kSseLimbs]) {
  alignas(16) uint32_t result[kSseLimbs];
  alignas(16) uint32_t power[kSseLimbs];
  std::memcpy(result, m.rModN, sizeof result);
  std::memcpy(power, base, sizeof power);
  const int used = sseUsed(e, eLimbs);
  for (int limb = 0; limb < used; ++limb) {
    // The top used limb is nonzero, as __builtin_clz requires.
    const int bits = limb + 1 == used ? 32 - __builtin_clz(e[limb]) : kSseLimbBits;
    for (int bit = 0; bit < bits; ++bit) {
      const bool last = limb + 1 == used && bit + 1 == bits;
      if ((e[limb] >> bit) & 1) {
        if (last) {
          sseMulMont(result, power, m, result);
        } else {
          sseMulMontPair(result, power, power, power, m, result, power);
        }
      } else if (!last) {
        sseSqrMont(power, m, power);
      }
    }
  }
  std::memcpy(out, result, sizeof result);
}

void sseHalve(uint32_t* a, int limbs) { sseHalveCopy(a, a, limbs); }

void sseHalveCopy(const uint32_t* a, uint32_t* out, int limbs) {
  for (int i = 0; i < limbs; ++i) {
    // Works upward, so a[i + 1] still has its old low bit even when out is a: limbs 0, 1 become
    // 2^27, 0.
    const uint32_t high = i + 1 < limbs ? (a[i + 1] & 1) << (kSseLimbBits - 1) : 0;
    out[i] = (a[i] >> 1) | high;
  }
}

// out is cleared before a is read, so they must be separate buffers. For 13 mod 5, bits 1101 take
// r through 1, 3, 1 and 3.
void sseMod(const uint32_t* a, int aLimbs, const SseModulus& m, uint32_t out[kSseLimbs]) {
  // Binary long division: r = 2r + bit, minus n whenever r reaches n.
  std::memset(out, 0, kSseLimbs * sizeof(uint32_t));
  const uint32_t one[kSseLimbs] = {1};
  for (int limb = sseUsed(a, aLimbs); limb-- > 0;) {
    for (int bit = kSseLimbBits; bit-- > 0;) {
      sseAdd(out, out, out, kSseLimbs);
      if ((a[limb] >> bit) & 1) sseAdd(out, one, out, kSseLimbs);
      if (!sseLess(out, m.n, kSseLimbs)) sseSub(out, m.n, out, kSseLimbs);
    }
  }
}

namespace {

bool isOne(const uint32_t* a) { return a[0] == 1 && sseUsed(a + 1, kSseLimbs - 1) == 0; }
bool isZero(const uint32_t* a) { return sseUsed(a, kSseLimbs) == 0; }

// x = x/2 mod n for odd n: halve x, or x + n when x is odd.
void halveMod(uint32_t* x, const SseModulus& m) {
  // n is odd, so x + n is even: with n = 7, x = 3 becomes 10 / 2 = 5.
  if (x[0] & 1) sseAdd(x, m.n, x, kSseLimbs);
  sseHalve(x, kSseLimbs);
}

// x = x - y mod n for x, y < n.
void subMod(uint32_t* x, const uint32_t* y, const SseModulus& m) {
  if (sseLess(x, y, kSseLimbs)) sseAdd(x, m.n, x, kSseLimbs);
  sseSub(x, y, x, kSseLimbs);
}

}  // namespace

// For a = 3 and n = 7, v goes 7, 4, 2, 1 while x2 goes 0, 6, 3, 5, and 3 * 5 = 15 is 1 modulo 7.
// out is written only on success.
int sse_invmod(const uint32_t* a, const SseModulus& m, uint32_t out[kSseLimbs]) {
  if ((m.n[0] & 1) == 0) {
    logMessage("sse_invmod b is not odd", LOG_ERROR, "", 0);
    return 1;
  }
  uint32_t u[kSseLimbs], v[kSseLimbs], x1[kSseLimbs] = {1}, x2[kSseLimbs] = {0};
  sseMod(a, kSseLimbs, m, u);
  std::memcpy(v, m.n, sizeof v);
  // Invariants: x1*a = u and x2*a = v (mod n); gcd(u, v) = gcd(a, n).
  while (!isOne(u) && !isOne(v)) {
    // Zero is even and stays zero when halved, so without this exit the loops below would not end.
    if (isZero(u) || isZero(v)) return 1;  // gcd above 1: no inverse
    while ((u[0] & 1) == 0) {
      sseHalve(u, kSseLimbs);
      halveMod(x1, m);
    }
    while ((v[0] & 1) == 0) {
      sseHalve(v, kSseLimbs);
      halveMod(x2, m);
    }
    if (!sseLess(u, v, kSseLimbs)) {
      sseSub(u, v, u, kSseLimbs);
      subMod(x1, x2, m);
    } else {
      sseSub(v, u, v, kSseLimbs);
      subMod(x2, x1, m);
    }
  }
  std::memcpy(out, isOne(u) ? x1 : x2, kSseLimbs * sizeof(uint32_t));
  return 0;
}
