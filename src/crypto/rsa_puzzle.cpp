/*
 * Makes the puzzle key, expands it into a table of pairs, draws puzzles from that table and checks
 * answers. rsaPuzzleMakeKey must run first, then rsaPuzzlePrecompute, whose Rsa_Puzzle_Info is all
 * that puzzleGetCurrentPuzzleData and rsaPuzzleVerifySse read. Big numbers cross from libtommath
 * to limbs as 64 big-endian bytes. Table values stay in Montgomery form (v*R mod n), where a
 * product of two such values is again in that form.
 */
#include "crypto/rsa_puzzle.h"

#include <cstring>
#include <string>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_math.h"
#include "log/log.h"

namespace {

constexpr unsigned long BYTES = PuzzleData::PUZZLE_DATA_SIZE_x;
constexpr int kPrimeBytes = 32;

int fromTommath(int mpError) { return mpError == MP_OKAY ? CRYPT_OK : mpError == MP_MEM ? CRYPT_MEM : CRYPT_ERROR; }

// A prime of kPrimeBytes bytes (top two bits set) with p - 1 prime to 3.
int drawPrime(mp_int* p, prng_state* prng, int wprng) {
  mp_int pMinusOne;
  int err = fromTommath(mp_init(&pMinusOne));
  while (err == CRYPT_OK) {
    if ((err = rand_prime(p, kPrimeBytes, prng, wprng)) != CRYPT_OK) break;
    if ((err = fromTommath(mp_sub_d(p, 1, &pMinusOne))) != CRYPT_OK) break;
    mp_digit remainder = 0;
    if ((err = fromTommath(mp_mod_d(&pMinusOne, 3, &remainder))) != CRYPT_OK) break;
    // 3 must have an inverse mod lambda, so a prime with p - 1 divisible by 3 is drawn again: 11
    // passes (10 mod 3 = 1), 7 does not (6 mod 3 = 0).
    if (remainder != 0) break;
  }
  mp_clear(&pMinusOne);
  return err;
}

// index = floor(r * scale) for a 32-bit little-endian draw r.
int drawIndex(RandomNumber& random, const Rsa_Puzzle_Info* info) {
  uint8_t b[4];
  random.getBytes(b, sizeof b);
  const uint32_t r = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  // The cast truncates. With N = 5 the scale is 4 / 4294967295, so r = 2147483648 gives index 2,
  // and even the largest r stays below N.
  return static_cast<int>(r * info->indexScale);
}

bool isZero(const uint32_t* a) { return sseUsed(a, kSseLimbs) == 0; }

}  // namespace

Rsa_Puzzle_Key_Struct::Rsa_Puzzle_Key_Struct() {
  KL3_ASSERT(mp_init_multi(&d, &n, &lambda, nullptr) == MP_OKAY, "Crypt", "");
}

Rsa_Puzzle_Key_Struct::~Rsa_Puzzle_Key_Struct() { mp_clear_multi(&d, &n, &lambda, nullptr); }

int rsaPuzzleMakeKey(prng_state* prng, int wprng, Rsa_Puzzle_Key_Struct* key) {
  LTC_ARGCHK(key != NULL);
  int err = prng_is_valid(wprng);
  if (err != CRYPT_OK) return err;
  useTomcryptMath();

  mp_int p, q, pMinusOne, qMinusOne, three;
  if ((err = fromTommath(mp_init_multi(&p, &q, &pMinusOne, &qMinusOne, &three, nullptr))) != CRYPT_OK) {
    return err;
  }
  mp_set(&three, 3);
  // The chain stops at the first failure with its code in err. lambda has to come before d, which
  // is an inverse modulo it. In small numbers, p = 5 and q = 11 give lambda = lcm(4, 10) = 20, d =
  // 7 (3 * 7 = 21 = 1 mod 20) and n = 55.
  if ((err = drawPrime(&p, prng, wprng)) == CRYPT_OK && (err = drawPrime(&q, prng, wprng)) == CRYPT_OK &&
      (err = fromTommath(mp_sub_d(&p, 1, &pMinusOne))) == CRYPT_OK &&
      (err = fromTommath(mp_sub_d(&q, 1, &qMinusOne))) == CRYPT_OK &&
      (err = fromTommath(mp_lcm(&pMinusOne, &qMinusOne, &key->lambda))) == CRYPT_OK &&
      (err = fromTommath(mp_invmod(&three, &key->lambda, &key->d))) == CRYPT_OK) {
    err = fromTommath(mp_mul(&p, &q, &key->n));
  }
  // A failed run leaves all three numbers zero, not a half-made key.
  if (err != CRYPT_OK) {
    mp_zero(&key->d);
    mp_zero(&key->n);
    mp_zero(&key->lambda);
  }
  mp_clear_multi(&p, &q, &pMinusOne, &qMinusOne, &three, nullptr);
  return err;
}

void tom_to_sse(const mp_int* a, uint32_t out[kSseLimbs], int* used, const char* name) {
  const size_t size = mp_ubin_size(a);
  if (size > BYTES) {
    logMessage(std::string("tom_to_sse overflow (") + name + ") ", LOG_CRITICAL, "", 0);
  }
  // mp_to_ubin writes no leading zeros, so the number goes at the end of a zeroed buffer: a 3-byte
  // value starts at offset 61.
  uint8_t bytes[BYTES] = {};
  size_t written = 0;
  KL3_ASSERT(mp_to_ubin(a, bytes + (BYTES - size), size, &written) == MP_OKAY, "", "");
  *used = sseFromBytes(bytes, BYTES, out);
}

int rsaPuzzlePrecompute(prng_state* prng, int wprng, int modulusBytes, const Rsa_Puzzle_Key_Struct* key, int N, int l,
                        uint32_t L, Rsa_Puzzle_Info* info, const std::atomic<bool>* cancel) {
  LTC_ARGCHK(key != NULL);
  LTC_ARGCHK(info != NULL);
  // The checks' texts are what a failure prints: kept as written.
  // clang-format off
  LTC_ARGCHK(N>l);
  LTC_ARGCHK(N<65536);
  LTC_ARGCHK(l>1);
  // clang-format on
  int err = prng_is_valid(wprng);
  if (err != CRYPT_OK) return err;

  info->l = l;
  info->N = N;
  info->L = L;
  info->indexScale = static_cast<double>(N - 1) / 4294967295.0;
  info->useSse = true;

  const size_t nSize = mp_ubin_size(&key->n);
  if (nSize > static_cast<size_t>(modulusBytes) || nSize > sizeof info->nBytes) {
    logMessage("RSA_PUZZLE N too large " + std::to_string(nSize), LOG_CRITICAL, "", 0);
  }
  // Clears what an earlier use of info may have left in front of a shorter n.
  std::memset(info->nBytes, 0, sizeof info->nBytes);
  size_t written = 0;
  if (mp_to_ubin(&key->n, info->nBytes + (sizeof info->nBytes - nSize), nSize, &written) != MP_OKAY) {
    return CRYPT_ERROR;
  }
  info->nByteLength = static_cast<int>(sizeof info->nBytes);

  // E = d - (2^L mod lambda); a negative E is applied to x's inverse.
  mp_int two, exponent, t, E;
  if ((err = fromTommath(mp_init_multi(&two, &exponent, &t, &E, nullptr))) != CRYPT_OK) return err;
  mp_set(&two, 2);
  mp_set_u32(&exponent, L);
  bool invert = false;
  // Reducing 2^L modulo lambda keeps the exponent within lambda's size however large L is; this is
  // the shortcut that needs the key.
  if ((err = fromTommath(mp_exptmod(&two, &exponent, &key->lambda, &t))) == CRYPT_OK &&
      (err = fromTommath(mp_sub(&key->d, &t, &E))) == CRYPT_OK) {
    // With lambda = 20, d = 7 and L = 3, E is 7 - 8 = -1, so X is the inverse of x. For x = 2 and
    // n = 55: X = 28, y = 2^8 = 36, X*y = 18, and 18^3 = 2 again, as the check expects.
    invert = mp_isneg(&E) == MP_YES;
    err = fromTommath(mp_abs(&E, &E));
  }
  uint32_t e[kSseLimbs];
  int eUsed = 0;
  if (err == CRYPT_OK) tom_to_sse(&E, e, &eUsed, "E");
  // Comes before the error test so that both outcomes free the numbers.
  mp_clear_multi(&two, &exponent, &t, &E, nullptr);
  if (err != CRYPT_OK) return err;

  uint32_t n[kSseLimbs];
  sseFromBytes(info->nBytes, sizeof info->nBytes, n);
  if (!sseModulusSetup(n, info->modulus)) return CRYPT_INVALID_ARG;
  const SseModulus& m = info->modulus;

  try {
    info->pairs.assign(static_cast<size_t>(N), PuzzlePair{});
  } catch (const std::bad_alloc&) {
    return CRYPT_MEM;
  }
  // i moves on only once a pair is complete; a rejected x is redrawn for the same slot.
  for (int i = 0; i < N;) {
    // Relaxed order is enough, since the flag only asks to stop and no other data is read on the
    // strength of it.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return CRYPT_ERROR;
    uint8_t bytes[BYTES];
    if (prng_descriptor[wprng].read(bytes, BYTES, prng) != BYTES) return CRYPT_ERROR_READPRNG;
    uint32_t raw[kSseLimbs], x[kSseLimbs];
    sseFromBytes(bytes, BYTES, raw);
    sseMod(raw, kSseLimbs, m, x);
    if (isZero(x)) continue;

    PuzzlePair& pair = info->pairs[static_cast<size_t>(i)];
    // A Montgomery product divides by R, so multiplying by R^2 mod n turns x into x*R.
    sseMulMont(x, m.r2ModN, m, pair.xR);
    uint32_t base[kSseLimbs];
    if (invert) {
      // x to the power -|E| is the inverse of x to the power |E|. The inverse is taken of plain x
      // and then brought into Montgomery form like x itself.
      uint32_t inverse[kSseLimbs];
      if (sse_invmod(x, m, inverse) != 0) continue;  // x shares a factor with n
      sseMulMont(inverse, m.r2ModN, m, base);
    } else {
      std::memcpy(base, pair.xR, sizeof base);
    }
    sseExptMont(base, e, eUsed, m, pair.XR);
    pair.xUsed = sseUsed(pair.xR, kSseLimbs);
    pair.XUsed = sseUsed(pair.XR, kSseLimbs);
    ++i;
  }
  return CRYPT_OK;
}

// Multiplies l randomly drawn pairs, x with x and X with X. Each X is its x raised to the same
// exponent, so the two products form a valid pair again. The same pair may be drawn more than
// once.
int puzzleGetCurrentPuzzleData(RandomNumber& random, const Rsa_Puzzle_Info* info, uint8_t* x, unsigned long* x_len,
                               uint8_t* X, unsigned long* X_len) {
  LTC_ARGCHK(*x_len >= BYTES);
  LTC_ARGCHK(*X_len >= BYTES);
  const SseModulus& m = info->modulus;
  alignas(16) uint32_t xR[kSseLimbs];
  alignas(16) uint32_t XR[kSseLimbs];
  // The product can be 0 although no single x is, when one is a multiple of p and another of q (5
  // * 11 mod 55), hence the retry.
  do {
    const PuzzlePair& first = info->pairs[static_cast<size_t>(drawIndex(random, info))];
    const PuzzlePair& second = info->pairs[static_cast<size_t>(drawIndex(random, info))];
    sseMulMontPair(first.xR, second.xR, first.XR, second.XR, m, xR, XR);
    // The first two pairs are already in, so l = 2 skips this loop.
    for (int i = 2; i < info->l; ++i) {
      const PuzzlePair& next = info->pairs[static_cast<size_t>(drawIndex(random, info))];
      // xR and XR are both operand and result, so sseMulMontPair has to allow its outputs to
      // overlap its inputs.
      sseMulMontPair(xR, next.xR, XR, next.XR, m, xR, XR);
    }
  } while (isZero(xR));

  // x leaves Montgomery form (a product with 1); X stays as X*R mod n.
  const uint32_t one[kSseLimbs] = {1};
  uint32_t plain[kSseLimbs];
  sseMulMont(xR, one, m, plain);
  sseToBytes(plain, x);
  sseToBytes(XR, X);
  *x_len = BYTES;
  *X_len = BYTES;
  return CRYPT_OK;
}

int rsaPuzzleVerifySse(const uint8_t* x, const uint8_t* X, const uint8_t* y, const Rsa_Puzzle_Info* info) {
  const SseModulus& m = info->modulus;
  alignas(16) uint32_t xs[kSseLimbs], XR[kSseLimbs], ys[kSseLimbs];
  sseFromBytes(x, BYTES, xs);
  // X arrives as X*R, the form puzzleGetCurrentPuzzleData wrote, so only x and y are converted
  // below.
  sseFromBytes(X, BYTES, XR);
  sseFromBytes(y, BYTES, ys);

  alignas(16) uint32_t xR[kSseLimbs], yR[kSseLimbs], a[kSseLimbs], b[kSseLimbs], c[kSseLimbs];
  sseMulMontPair(xs, m.r2ModN, ys, m.r2ModN, m, xR, yR);
  sseMulMont(XR, yR, m, a);  // (X*y)*R
  sseSqrMont(a, m, b);       // (X*y)^2*R
  sseMulMont(a, b, m, c);    // (X*y)^3*R
  // Both sides carry the same factor R, so x need not leave Montgomery form. Comparing bytes
  // relies on both being fully reduced below n, with one limb pattern per value.
  return std::memcmp(c, xR, sizeof c) == 0 ? CRYPT_OK : CRYPT_INVALID_PACKET;
}
