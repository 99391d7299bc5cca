#include "crypto/ed25519_scalar.h"

namespace ed25519 {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kOrder[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};

uint64_t load64(const uint8_t* s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | s[i];
  return v;
}

// Reduces a 512-bit value (eight little-endian words) bit by bit from the top:
// r = 2r + bit, then r - L replaces r unless it borrows. r stays below L,
// so 2r + 1 fits in 254 bits. Same work for every input.
void reduceWords(uint8_t out[32], const uint64_t x[8]) {
  uint64_t r[4] = {0, 0, 0, 0};
  for (int bit = 511; bit >= 0; --bit) {
    const uint64_t in = (x[bit / 64] >> (bit % 64)) & 1;
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = (r[1] << 1) | (r[0] >> 63);
    r[0] = (r[0] << 1) | in;
    uint64_t d[4];
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 diff = (u128)r[i] - kOrder[i] - borrow;
      d[i] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    const uint64_t keep = borrow - 1;  // all ones when r >= L
    for (int i = 0; i < 4; ++i) r[i] = (d[i] & keep) | (r[i] & ~keep);
  }
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(r[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void scReduce(uint8_t out[32], const uint8_t s[64]) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = load64(s + 8 * i);
  reduceWords(out, x);
}

void scMulAdd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  uint64_t aw[4], bw[4];
  uint64_t x[8] = {};
  for (int i = 0; i < 4; ++i) {
    aw[i] = load64(a + 8 * i);
    bw[i] = load64(b + 8 * i);
    x[i] = load64(c + 8 * i);
  }
  // x = c + a * b by schoolbook rows; (2^256 - 1)^2 + 2^256 - 1 < 2^512.
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = (u128)aw[i] * bw[j] + x[i + j] + carry;
      x[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    for (int k = i + 4; k < 8; ++k) {
      const u128 t = (u128)x[k] + carry;
      x[k] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
  }
  reduceWords(out, x);
}

}  // namespace ed25519
