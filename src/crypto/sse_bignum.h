#pragma once
// Fixed-size modular arithmetic for the puzzle: numbers of up to 512 bits held
// in 28-bit limbs (radix 2^28, least significant limb first) inside 20 words,
// with Montgomery multiplication modulo an odd n of k limbs (R = 2^(28k)).
// The 28-bit radix lets sums of 20 limb products stay inside 64 bits, so the
// reduction can accumulate on the two 64-bit lanes of the SSE2 unsigned
// multiply without carrying between steps.
//
// Arrays are always zero-filled beyond their used limbs. A modulus record is
// written once (sseModulusSetup) and then read by any number of threads; every
// operation works on buffers of its caller.

#include <cstddef>
#include <cstdint>

inline constexpr int kSseLimbs = 20;      // one residue
inline constexpr int kSseWideLimbs = 40;  // one double-length product
inline constexpr int kSseLimbBits = 28;
inline constexpr uint32_t kSseLimbMask = (1u << kSseLimbBits) - 1;
inline constexpr size_t kSseBytes = 64;  // wire form of one number

struct SseModulus {
  alignas(16) uint32_t n[kSseLimbs];
  int k;  // used limbs of n
  // n's limbs one per 64-bit lane, as the reduction's SSE2 multiply reads them.
  alignas(16) uint64_t spread[kSseLimbs];
  uint32_t rho;  // -n^(-1) mod 2^28
  alignas(16) uint32_t rModN[kSseLimbs];
  alignas(16) uint32_t r2ModN[kSseLimbs];
};

// Big-endian bytes (at most 64) into limbs; returns the used limb count.
int sseFromBytes(const uint8_t* bytes, size_t length, uint32_t out[kSseLimbs]);
// Limbs (value below 2^512) into 64 big-endian bytes.
void sseToBytes(const uint32_t a[kSseLimbs], uint8_t out[kSseBytes]);
// Used limbs among the first `limbs`.
int sseUsed(const uint32_t* a, int limbs);

// out = a + b over `limbs` limbs; returns the carry out of the top limb.
uint32_t sseAdd(const uint32_t* a, const uint32_t* b, uint32_t* out, int limbs);
// out = a - b over `limbs` limbs; a must not be smaller than b.
void sseSub(const uint32_t* a, const uint32_t* b, uint32_t* out, int limbs);
// a < b, both `limbs` long.
bool sseLess(const uint32_t* a, const uint32_t* b, int limbs);

// rho = -n0^(-1) mod 2^28 by Newton iteration; false for an even n0.
bool sseMontgomerySetup(uint32_t n0, uint32_t* rho);
// R mod n by doubling with conditional subtraction.
void sseMontgomeryNormalization(const SseModulus& m, uint32_t out[kSseLimbs]);
void sseSpreadModulus(SseModulus& m);
// Fills a modulus record from n's limbs: false when n is even or zero.
bool sseModulusSetup(const uint32_t n[kSseLimbs], SseModulus& m);

// REDC of t (column sums of a product, 2k+2 entries, consumed) into a fully
// reduced residue.
void sseMontgomeryReduce(uint64_t* t, const SseModulus& m, uint32_t out[kSseLimbs]);
// a*b*R^(-1) mod n for a*b < R*n (in particular a, b < n, or either below 2^512 with the other below n).
void sseMulMont(const uint32_t* a, const uint32_t* b, const SseModulus& m, uint32_t out[kSseLimbs]);
void sseSqrMont(const uint32_t* a, const SseModulus& m, uint32_t out[kSseLimbs]);
// Two independent products in one pass (the puzzle multiplies x and X together).
void sseMulMontPair(const uint32_t* a1, const uint32_t* b1, const uint32_t* a2, const uint32_t* b2, const SseModulus& m,
                    uint32_t out1[kSseLimbs], uint32_t out2[kSseLimbs]);
// base^e in Montgomery form (base and result as a*R mod n); e has eLimbs limbs.
void sseExptMont(const uint32_t* base, const uint32_t* e, int eLimbs, const SseModulus& m, uint32_t out[kSseLimbs]);

// In-place and copying halving (shift right by one bit) over `limbs` limbs.
void sseHalve(uint32_t* a, int limbs);
void sseHalveCopy(const uint32_t* a, uint32_t* out, int limbs);
// a (up to 40 limbs) mod n.
void sseMod(const uint32_t* a, int aLimbs, const SseModulus& m, uint32_t out[kSseLimbs]);
// a^(-1) mod n (a below n) by the binary extended Euclidean algorithm:
// 0, or non-zero when a has no inverse.
int sse_invmod(const uint32_t* a, const SseModulus& m, uint32_t out[kSseLimbs]);
