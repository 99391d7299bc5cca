#pragma once
// The handshake puzzle: given a 512-bit RSA modulus n, a number x and a level
// L, a client computes y = x^(2^L) mod n, which without n's factors takes L
// sequential squarings. The server knows lambda(n), so it makes puzzles from
// a precomputed table of pairs (x, X = x^(d - 2^L mod lambda)) with a few
// multiplications and checks an answer by (X*y)^3 == x (mod n), since
// X*y = x^d and 3d = 1 mod lambda. X travels sealed in the handshake (see
// CookieKeyRing), so the server keeps no state per client.
//
// Key generation and the exponent arithmetic use libtommath; making puzzles,
// checking answers and the precomputed powers use the 28-bit-limb Montgomery
// arithmetic of sse_bignum.h, so the per-packet work never exponentiates.
//
// Threads: a key and an info are written only by rsaPuzzleMakeKey /
// rsaPuzzlePrecompute (one thread each); afterwards any number of threads read
// them without locks.

#include <tomcrypt.h>
#include <tommath.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/sse_bignum.h"

class RandomNumber;

namespace PuzzleData {
inline constexpr size_t PUZZLE_DATA_SIZE_x = 64;  // bytes of x and of X
inline constexpr size_t PUZZLE_DATA_SIZE_n = 64;  // bytes of n
}  // namespace PuzzleData

// d = 3^(-1) mod lambda, n = p*q, lambda = lcm(p-1, q-1); the primes are not kept.
struct Rsa_Puzzle_Key_Struct {
  Rsa_Puzzle_Key_Struct();
  ~Rsa_Puzzle_Key_Struct();
  Rsa_Puzzle_Key_Struct(const Rsa_Puzzle_Key_Struct&) = delete;
  Rsa_Puzzle_Key_Struct& operator=(const Rsa_Puzzle_Key_Struct&) = delete;

  mp_int d;
  mp_int n;
  mp_int lambda;
};

// One precomputed pair: x*R mod n and X*R mod n.
struct PuzzlePair {
  alignas(16) uint32_t xR[kSseLimbs];
  alignas(16) uint32_t XR[kSseLimbs];
  int xUsed;
  int XUsed;
};

struct Rsa_Puzzle_Info {
  int l = 0;                                            // pairs combined per puzzle
  int N = 0;                                            // precomputed pairs
  uint32_t L = 0;                                       // squarings the client does
  double indexScale = 0;                                // (N - 1) / 4294967295: a 32-bit draw onto 0..N-1
  uint8_t nBytes[PuzzleData::PUZZLE_DATA_SIZE_n] = {};  // n big-endian, left-padded
  int nByteLength = 0;
  SseModulus modulus{};
  bool useSse = false;
  std::vector<PuzzlePair> pairs;
};

// A new key with e = 3 from two 256-bit primes whose top two bits are set
// (so n has exactly 512 bits) and with p-1, q-1 prime to 3.
// 0, or a libtomcrypt error (CRYPT_INVALID_PRNG for a bad generator index).
int rsaPuzzleMakeKey(prng_state* prng, int wprng, Rsa_Puzzle_Key_Struct* key);

// Fills `info` with N pairs for level L, each puzzle combining l of them.
// 0, CRYPT_INVALID_PRNG, CRYPT_MEM, or CRYPT_ERROR_READPRNG for a short random
// read. Wrong arguments (no key or info, N <= l, N >= 65536, l <= 1) abort
// through libtomcrypt's argument check; a modulus above `modulusBytes` (64)
// bytes is a CRITICAL log line. With `cancel` given, the work stops between
// two pairs once it reads true and CRYPT_ERROR comes back (the table is then
// unusable).
int rsaPuzzlePrecompute(prng_state* prng, int wprng, int modulusBytes, const Rsa_Puzzle_Key_Struct* key, int N, int l,
                        uint32_t L, Rsa_Puzzle_Info* info, const std::atomic<bool>* cancel = nullptr);

// A new puzzle: x plain and X as X*R mod n, both 64 big-endian bytes. The
// lengths must be at least 64 on entry and are 64 on return. Returns 0.
int puzzleGetCurrentPuzzleData(RandomNumber& random, const Rsa_Puzzle_Info* info, uint8_t* x, unsigned long* x_len,
                               uint8_t* X, unsigned long* X_len);

// 0 when y answers the puzzle (x, X), CRYPT_INVALID_PACKET (7) otherwise.
// All three are 64 big-endian bytes.
int rsaPuzzleVerifySse(const uint8_t* x, const uint8_t* X, const uint8_t* y, const Rsa_Puzzle_Info* info);

// A libtommath number of at most 64 bytes into limbs; a longer one is a
// CRITICAL log line naming `name`.
void tom_to_sse(const mp_int* a, uint32_t out[kSseLimbs], int* used, const char* name);
