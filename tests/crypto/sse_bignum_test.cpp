/*
 * Compares fixed-size arithmetic on 28-bit limbs with libtommath, on random numbers from fixed
 * seeds so that a failure can be repeated. Values cross between the two representations as 64
 * big-endian bytes, through limbsOf and mpOf. sseModulusSetup must succeed first, because
 * reduction, Montgomery multiplication, exponentiation and inversion all take the modulus state it
 * fills. Small cases that can be checked by hand cover byte conversion, even moduli and values
 * without an inverse.
 */
#include "crypto/sse_bignum.h"

#include <gtest/gtest.h>
#include <tommath.h>

#include <array>
#include <random>
#include <vector>

namespace {

using Limbs = std::array<uint32_t, kSseLimbs>;

struct Mp {
  Mp() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
  ~Mp() { mp_clear(&v); }
  Mp(const Mp&) = delete;
  mp_int v;
};

// The standard fixes the output of mt19937_64 for a given seed, so the same seed gives the same
// bytes on every platform.
std::vector<uint8_t> randomBytes(std::mt19937_64& rng, size_t length) {
  std::vector<uint8_t> out(length);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Limbs limbsOf(const mp_int& a) {
  uint8_t bytes[64] = {};
  const size_t size = mp_ubin_size(&a);
  size_t written = 0;
  // The value is right-aligned behind zero bytes and must fit in 64 bytes. Zero has size 0 and
  // leaves the buffer all zero.
  EXPECT_EQ(mp_to_ubin(&a, bytes + 64 - size, size, &written), MP_OKAY);
  Limbs out;
  sseFromBytes(bytes, 64, out.data());
  return out;
}

void mpOf(Mp& out, const uint32_t* limbs) {
  uint8_t bytes[64];
  sseToBytes(limbs, bytes);
  ASSERT_EQ(mp_from_ubin(&out.v, bytes, 64), MP_OKAY);
}

// Odd moduli of several sizes, the puzzle's 512 bits first.
class SseBignum : public ::testing::TestWithParam<int> {};

TEST(SseBignumBytes, RoundTripAndShortInput) {
  std::mt19937_64 rng(1);
  auto bytes = randomBytes(rng, 64);
  // With the top bit set the number has exactly 512 bits, which need 19 limbs, as 18 hold only
  // 504.
  bytes[0] |= 0x80;
  Limbs limbs;
  EXPECT_EQ(sseFromBytes(bytes.data(), 64, limbs.data()), 19);
  uint8_t back[64];
  sseToBytes(limbs.data(), back);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 64), bytes);

  const uint8_t small[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
  EXPECT_EQ(sseFromBytes(small, sizeof small, limbs.data()), 2);
  // A limb takes seven hex digits, so 0x123456789a splits into 0x456789a and the remaining 0x123.
  EXPECT_EQ(limbs[0], 0x456789au);
  EXPECT_EQ(limbs[1], 0x123u);
}

TEST_P(SseBignum, AgreesWithLibtommath) {
  const int bits = GetParam();
  std::mt19937_64 rng(static_cast<uint64_t>(bits));
  auto nBytes = randomBytes(rng, static_cast<size_t>(bits / 8));
  // The top bit fixes the modulus at exactly the requested size, and the low bit makes it odd, as
  // the setup requires.
  nBytes[0] |= 0x80;
  nBytes.back() |= 1;
  Mp n, r, rInverse;
  ASSERT_EQ(mp_from_ubin(&n.v, nBytes.data(), nBytes.size()), MP_OKAY);
  Limbs nLimbs = limbsOf(n.v);
  SseModulus m;
  ASSERT_TRUE(sseModulusSetup(nLimbs.data(), m));
  ASSERT_EQ(mp_2expt(&r.v, 28 * m.k), MP_OKAY);
  ASSERT_EQ(mp_invmod(&r.v, &n.v, &rInverse.v), MP_OKAY);

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Mp a, b, e, expected, got;
    const auto aBytes = randomBytes(rng, 64);
    const auto bBytes = randomBytes(rng, 64);
    ASSERT_EQ(mp_from_ubin(&a.v, aBytes.data(), 64), MP_OKAY);
    ASSERT_EQ(mp_from_ubin(&b.v, bBytes.data(), 64), MP_OKAY);
    Limbs aw, out;
    sseFromBytes(aBytes.data(), 64, aw.data());

    // Remainder of a full 512-bit number.
    sseMod(aw.data(), kSseLimbs, m, out.data());
    // From here on a and b are below n, and the later steps use these reduced values.
    ASSERT_EQ(mp_mod(&a.v, &n.v, &a.v), MP_OKAY);
    ASSERT_EQ(mp_mod(&b.v, &n.v, &b.v), MP_OKAY);
    mpOf(got, out.data());
    EXPECT_EQ(mp_cmp(&got.v, &a.v), MP_EQ);

    // Montgomery product a*b/R.
    const Limbs al = limbsOf(a.v), bl = limbsOf(b.v);
    sseMulMont(al.data(), bl.data(), m, out.data());
    ASSERT_EQ(mp_mulmod(&a.v, &b.v, &n.v, &expected.v), MP_OKAY);
    // The extra factor is what sets a Montgomery product apart. With n = 5 and R = 8 the inverse
    // of R is 2, so 3 and 4 give 12 * 2 mod 5 = 4, not 2.
    ASSERT_EQ(mp_mulmod(&expected.v, &rInverse.v, &n.v, &expected.v), MP_OKAY);
    mpOf(got, out.data());
    EXPECT_EQ(mp_cmp(&got.v, &expected.v), MP_EQ);
    Limbs sq;
    sseSqrMont(al.data(), m, sq.data());
    Limbs sqByMul;
    sseMulMont(al.data(), al.data(), m, sqByMul.data());
    // The limbs themselves are compared, so both routines must return the same representative, not
    // just congruent values.
    EXPECT_EQ(sq, sqByMul);

    // a^e with a in Montgomery form.
    const auto eBytes = randomBytes(rng, 1 + rng() % 64);
    ASSERT_EQ(mp_from_ubin(&e.v, eBytes.data(), eBytes.size()), MP_OKAY);
    Limbs aR, el = {}, power, plain;
    sseFromBytes(eBytes.data(), eBytes.size(), el.data());
    // Multiplying by R^2 while the product divides by R leaves a*R, the form the exponentiation
    // takes.
    sseMulMont(al.data(), m.r2ModN, m, aR.data());
    sseExptMont(aR.data(), el.data(), kSseLimbs, m, power.data());
    const uint32_t one[kSseLimbs] = {1};
    // A product with plain 1 divides by R once and so brings the power out of Montgomery form.
    sseMulMont(power.data(), one, m, plain.data());
    ASSERT_EQ(mp_exptmod(&a.v, &e.v, &n.v, &expected.v), MP_OKAY);
    mpOf(got, plain.data());
    EXPECT_EQ(mp_cmp(&got.v, &expected.v), MP_EQ);

    // Inverse, where one exists.
    Limbs inverse;
    // libtommath also decides whether an inverse exists; the tested routine must fail in exactly
    // the same cases.
    const bool invertible = mp_invmod(&a.v, &n.v, &expected.v) == MP_OKAY;
    ASSERT_EQ(sse_invmod(al.data(), m, inverse.data()) == 0, invertible);
    if (invertible) {
      mpOf(got, inverse.data());
      EXPECT_EQ(mp_cmp(&got.v, &expected.v), MP_EQ);
    }
  }
}

// Sizes must be multiples of 8 and at most 512, since the modulus is built from whole bytes and
// passes through a 64-byte buffer.
INSTANTIATE_TEST_SUITE_P(Moduli, SseBignum, ::testing::Values(512, 256, 136));

TEST(SseBignumEdges, EvenModulusAndNonInvertibleValues) {
  // Montgomery reduction needs the modulus to be invertible modulo a power of two, which no even
  // number is, so 10 and 4 are refused.
  uint32_t even[kSseLimbs] = {10};
  SseModulus m;
  EXPECT_FALSE(sseModulusSetup(even, m));
  uint32_t rho;
  EXPECT_FALSE(sseMontgomerySetup(4, &rho));

  // n = 15: 0, 3, 5 and 6 have no inverse, 2 has 8.
  uint32_t n[kSseLimbs] = {15};
  ASSERT_TRUE(sseModulusSetup(n, m));
  uint32_t out[kSseLimbs];
  // These share a factor with 15, or are zero, while 2 * 8 = 16 leaves 1.
  for (uint32_t v : {0u, 3u, 5u, 6u}) {
    const uint32_t a[kSseLimbs] = {v};
    EXPECT_NE(sse_invmod(a, m, out), 0) << v;
  }
  const uint32_t two[kSseLimbs] = {2};
  ASSERT_EQ(sse_invmod(two, m, out), 0);
  EXPECT_EQ(out[0], 8u);
}

}  // namespace
