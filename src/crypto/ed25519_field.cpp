/*
 * Implements arithmetic mod 2^255 - 19 on 51-bit limbs held in 64-bit words, where the spare bits
 * absorb sums until a carry pass. Products gather in 128-bit columns and are folded back by
 * carryWide. The general feMul, feSq and feSq2 go through the shared routine slots, as do the
 * power chains built on them, so the slots must be bound first. Only feToBytes gives the unique
 * value below p, so the parity and zero tests go through it.
 */
#include "crypto/ed25519_field.h"

#include <cstring>

#include "crypto/ed25519_routines.h"

namespace ed25519 {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

uint64_t load64(const uint8_t* s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | s[i];
  return v;
}

void store64(uint8_t* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Moves every limb's excess above 51 bits into the next one, the top one's
// into limb 0 times 19 (2^255 = 19 mod p).
void carry(Fe& h) {
  // A top limb of 2^51 + 5 becomes 5 and adds 19 to limb 0. Limb 0 is not carried again, so it may
  // end slightly above 51 bits.
  uint64_t c;
  c = h.v[0] >> 51;
  h.v[0] &= kMask51;
  h.v[1] += c;
  c = h.v[1] >> 51;
  h.v[1] &= kMask51;
  h.v[2] += c;
  c = h.v[2] >> 51;
  h.v[2] &= kMask51;
  h.v[3] += c;
  c = h.v[3] >> 51;
  h.v[3] &= kMask51;
  h.v[4] += c;
  c = h.v[4] >> 51;
  h.v[4] &= kMask51;
  h.v[0] += 19 * c;
}

// Carries the five 128-bit column sums into h.
void carryWide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  const u128 top = r4 >> 51;
  // Folding the top carry can push limb 0 over 51 bits again, so its excess goes on to limb 1. For
  // inputs below 2^52 that excess is under 2^10, which keeps limb 1 well below 2^52.
  u128 low = (r0 & kMask51) + top * 19;
  h.v[0] = static_cast<uint64_t>(low) & kMask51;
  h.v[1] = (static_cast<uint64_t>(r1) & kMask51) + static_cast<uint64_t>(low >> 51);
  h.v[2] = static_cast<uint64_t>(r2) & kMask51;
  h.v[3] = static_cast<uint64_t>(r3) & kMask51;
  h.v[4] = static_cast<uint64_t>(r4) & kMask51;
}

// Computes factor * f^2 for a factor of 1 or 2. Mirrored products are computed once and doubled:
// f0 * f1 and f1 * f0 become f0_2 * f1. All limbs are read before h is written, so h may be f.
void squareInto(Fe& h, const Fe& f, unsigned factor) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)f3 * f3_19 + (u128)(2 * f2) * f4_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  if (factor == 2) {
    r0 <<= 1;
    r1 <<= 1;
    r2 <<= 1;
    r3 <<= 1;
    r4 <<= 1;
  }
  carryWide(h, r0, r1, r2, r3, r4);
}

// Raises f to the power 2^times; times must be at least 1, because the first squaring is
// unconditional.
void squareTimes(Fe& h, const Fe& f, int times) {
  feSq(h, f);
  for (int i = 1; i < times; ++i) feSq(h, h);
}

}  // namespace

// The product of limbs i and j belongs to column i + j, and from column 5 on it wraps with a
// factor 19: f4 * g1 has weight 2^255, so it counts 19 times in column 0. With limbs below 2^52
// the largest column stays under 77 * 2^104, which fits 128 bits.
void fe51Mul(Fe& h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  const u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  const u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  const u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  const u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  carryWide(h, r0, r1, r2, r3, r4);
}

void fe51Sq(Fe& h, const Fe& f) { squareInto(h, f, 1); }

void fe51Sq2(Fe& h, const Fe& f) { squareInto(h, f, 2); }

void feFromBytes(Fe& h, const uint8_t s[32]) {
  h.v[0] = load64(s) & kMask51;
  // Limb 1 starts at bit 51, which is bit 3 of byte 6; the other shifts follow the same way.
  h.v[1] = (load64(s + 6) >> 3) & kMask51;
  h.v[2] = (load64(s + 12) >> 6) & kMask51;
  h.v[3] = (load64(s + 19) >> 1) & kMask51;
  // Limb 4 starts at bit 204, reached from byte 24 with a shift of 12 because an 8-byte load from
  // byte 25 would read past the input. The mask drops bit 255, which holds the sign of x in an
  // encoded point.
  h.v[4] = (load64(s + 24) >> 12) & kMask51;
}

void feToBytes(uint8_t s[32], const Fe& h) {
  Fe t = h;
  // The first pass can leave limb 0 above 51 bits, and the second moves that excess on.
  carry(t);
  carry(t);
  // Now every limb is below 2^51, so t < 2^255 < 2p: subtract p once unless
  // that borrows (t < p), choosing without a branch.
  uint64_t d[5];
  const uint64_t p[5] = {kMask51 - 18, kMask51, kMask51, kMask51, kMask51};
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const uint64_t x = t.v[i] - p[i] - borrow;
    // A negative difference wraps around and sets bit 63, which makes that bit the borrow. For t =
    // p + 3 no borrow remains and d is 3; for t = 3 the final borrow is 1 and t is kept.
    borrow = x >> 63;
    d[i] = x & kMask51;
  }
  const uint64_t keep = borrow - 1;  // all ones when t >= p
  for (int i = 0; i < 5; ++i) t.v[i] = (d[i] & keep) | (t.v[i] & ~keep);
  // Packs 5 * 51 = 255 bits into four words, each taking up where the last left off in a limb: 13
  // bits of limb 1 fit here and the other 38 go to the next word. Bit 255 stays 0.
  store64(s, t.v[0] | (t.v[1] << 51));
  store64(s + 8, (t.v[1] >> 13) | (t.v[2] << 38));
  store64(s + 16, (t.v[2] >> 26) | (t.v[3] << 25));
  store64(s + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

void feAdd(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  carry(h);
}

void feSub(Fe& h, const Fe& f, const Fe& g) {
  // Adding 4p keeps every limb positive for inputs below 2^52.
  constexpr uint64_t k4p0 = 4 * (kMask51 - 18), k4p = 4 * kMask51;
  // 4p is 0 mod p, so adding it changes the limbs but not the value.
  h.v[0] = f.v[0] + k4p0 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + k4p - g.v[i];
  carry(h);
}

void feNeg(Fe& h, const Fe& f) { feSub(h, feZero(), f); }

void feCmov(Fe& f, const Fe& g, unsigned b) {
  // b = 1 gives a mask of all ones and b = 0 gives zero; another value would mix bits of f and g.
  const uint64_t mask = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

int feIsNegative(const Fe& f) {
  uint8_t s[32];
  // The canonical form is needed because p is odd: x and x + p are the same element with opposite
  // parity.
  feToBytes(s, f);
  return s[0] & 1;
}

int feIsNonZero(const Fe& f) {
  uint8_t s[32];
  // Limbs holding p also stand for zero, so testing them without reducing would give a wrong
  // answer.
  feToBytes(s, f);
  uint8_t any = 0;
  for (uint8_t b : s) any |= b;
  return any != 0;
}

void feMul(Fe& h, const Fe& f, const Fe& g) { detail::g_routines.mul(h, f, g); }

void feSq(Fe& h, const Fe& f) { detail::g_routines.sq(h, f); }

void feSq2(Fe& h, const Fe& f) { detail::g_routines.sq2(h, f); }

// Uses Fermat's little theorem, z^(p - 2) = 1 / z, with a fixed sequence of operations whatever z
// is. Zero gives zero.
void feInvert(Fe& out, const Fe& z) {
  Fe t0, t1, t2, t3;
  feSq(t0, z);             // z^2
  squareTimes(t1, t0, 2);  // z^8
  feMul(t1, z, t1);        // z^9
  feMul(t0, t0, t1);       // z^11
  feSq(t2, t0);            // z^22
  feMul(t1, t1, t2);       // z^(2^5 - 1)
  // Five squarings turn the exponent 2^5 - 1 into 2^10 - 2^5, and multiplying by the old value
  // adds 2^5 - 1, giving 2^10 - 1. The later steps extend the run of one bits in the same way.
  squareTimes(t2, t1, 5);
  feMul(t1, t2, t1);  // z^(2^10 - 1)
  squareTimes(t2, t1, 10);
  feMul(t2, t2, t1);  // z^(2^20 - 1)
  squareTimes(t3, t2, 20);
  feMul(t2, t3, t2);  // z^(2^40 - 1)
  squareTimes(t2, t2, 10);
  feMul(t1, t2, t1);  // z^(2^50 - 1)
  squareTimes(t2, t1, 50);
  feMul(t2, t2, t1);  // z^(2^100 - 1)
  squareTimes(t3, t2, 100);
  feMul(t2, t3, t2);  // z^(2^200 - 1)
  squareTimes(t2, t2, 50);
  feMul(t1, t2, t1);       // z^(2^250 - 1)
  squareTimes(t1, t1, 5);  // z^(2^255 - 32)
  feMul(out, t1, t0);      // z^(2^255 - 21) = z^(p - 2)
}

void fePow22523(Fe& out, const Fe& z) {
  Fe t0, t1, t2;
  feSq(t0, z);             // z^2
  squareTimes(t1, t0, 2);  // z^8
  feMul(t1, z, t1);        // z^9
  feMul(t0, t0, t1);       // z^11
  feSq(t0, t0);            // z^22
  feMul(t0, t1, t0);       // z^(2^5 - 1)
  squareTimes(t1, t0, 5);
  feMul(t0, t1, t0);  // z^(2^10 - 1)
  squareTimes(t1, t0, 10);
  feMul(t1, t1, t0);  // z^(2^20 - 1)
  squareTimes(t2, t1, 20);
  feMul(t1, t2, t1);  // z^(2^40 - 1)
  squareTimes(t1, t1, 10);
  feMul(t0, t1, t0);  // z^(2^50 - 1)
  squareTimes(t1, t0, 50);
  feMul(t1, t1, t0);  // z^(2^100 - 1)
  squareTimes(t2, t1, 100);
  feMul(t1, t2, t1);  // z^(2^200 - 1)
  squareTimes(t1, t1, 50);
  feMul(t0, t1, t0);       // z^(2^250 - 1)
  squareTimes(t0, t0, 2);  // z^(2^252 - 4)
  // z is read again here, and out is written only in this step, so out may be z.
  feMul(out, t0, z);       // z^(2^252 - 3)
}

}  // namespace ed25519
