/*
 * Tests RSA time-lock puzzles from key making to verification, with libtommath computing the
 * expected values independently. The suite shares one random generator and one key; a typical test
 * precomputes an info object for a level L, draws a puzzle x and X from it, solves x by L modular
 * squarings and passes x, X and the answer to the verifier. The relation behind this is (X*y)^3 =
 * x modulo n, which can be checked without repeating the squarings. The death tests cover
 * arguments that end the process instead of returning an error.
 */
#include "crypto/rsa_puzzle.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "support/stderr_sink.h"

namespace {

using Bytes = std::array<uint8_t, 64>;

// libtommath is the independent oracle of these tests.
struct Mp {
  Mp() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
  ~Mp() { mp_clear(&v); }
  // mp_int refers to digits on the heap, so a plain copy would have them cleared twice.
  Mp(const Mp&) = delete;
  mp_int v;
};

// The result goes out by reference because ASSERT macros need a function that returns void. A
// failure here leaves only this function, not the test.
void fromBytes(Mp& out, const uint8_t* bytes, size_t length = 64) {
  ASSERT_EQ(mp_from_ubin(&out.v, bytes, length), MP_OKAY);
}

Bytes toBytes(const Mp& a) {
  Bytes out{};
  const size_t size = mp_ubin_size(&a.v);
  size_t written = 0;
  EXPECT_LE(size, out.size());
  // The number is right-aligned in big-endian order: one of 63 bytes starts at offset 1 behind a
  // zero byte. It must fit in 64 bytes.
  EXPECT_EQ(mp_to_ubin(&a.v, out.data() + (out.size() - size), size, &written), MP_OKAY);
  return out;
}

// R^(-1) mod n for the limb count of n, to read X out of its Montgomery form.
void montgomeryInverse(Mp& out, const mp_int& n) {
  Mp r;
  // The bit count is rounded up to whole 28-bit limbs. For 512 bits, (512 + 27) / 28 is 19, so R
  // is 2^532.
  ASSERT_EQ(mp_2expt(&r.v, 28 * ((mp_count_bits(&n) + 27) / 28)), MP_OKAY);
  ASSERT_EQ(mp_invmod(&r.v, &n, &out.v), MP_OKAY);
}

// What a client does: L squarings of x modulo n.
Bytes solve(const Bytes& x, const mp_int& n, uint32_t L) {
  Mp y;
  fromBytes(y, x.data());
  for (uint32_t i = 0; i < L; ++i) EXPECT_EQ(mp_sqrmod(&y.v, &n, &y.v), MP_OKAY);
  return toBytes(y);
}

struct Puzzle {
  Bytes x{}, X{};
};

class RsaPuzzle : public ::testing::Test {
 protected:
  // The order counts: the cipher is registered before the generator is made, and the key is drawn
  // from that generator.
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    s_random = std::make_unique<RandomNumber>(fixedTestSeed);
    s_key = std::make_unique<Rsa_Puzzle_Key_Struct>();
    ASSERT_EQ(rsaPuzzleMakeKey(s_random->state(), RandomNumber::prngIndex(), s_key.get()), CRYPT_OK);
  }
  static void TearDownTestSuite() {
    s_key.reset();
    s_random.reset();
  }

  // The defaults respect the library's argument checks l > 1, N > l and N < 65536, which the death
  // tests below break on purpose.
  static std::unique_ptr<Rsa_Puzzle_Info> precompute(uint32_t L, int N = 8, int l = 4) {
    auto info = std::make_unique<Rsa_Puzzle_Info>();
    EXPECT_EQ(rsaPuzzlePrecompute(s_random->state(), RandomNumber::prngIndex(), 64, s_key.get(), N, l, L, info.get()),
              CRYPT_OK);
    return info;
  }

  static Puzzle makePuzzle(const Rsa_Puzzle_Info& info) {
    Puzzle p;
    // Both lengths go in as buffer capacities; a value below 64 aborts the call.
    unsigned long xLen = 64, XLen = 64;
    EXPECT_EQ(puzzleGetCurrentPuzzleData(*s_random, &info, p.x.data(), &xLen, p.X.data(), &XLen), 0);
    EXPECT_EQ(xLen, 64u);
    EXPECT_EQ(XLen, 64u);
    return p;
  }

  // The sign of d - (2^L mod lambda), which decides whether the table is built
  // from inverses.
  static bool exponentIsNegative(uint32_t L) {
    Mp two, e, t;
    mp_set(&two.v, 2);
    mp_set_u32(&e.v, L);
    // Exponents can be reduced modulo lambda for bases coprime to n, so t stands for the L
    // squarings and lies below lambda. Comparing it with d then gives the sign of the difference.
    EXPECT_EQ(mp_exptmod(&two.v, &e.v, &s_key->lambda, &t.v), MP_OKAY);
    return mp_cmp(&s_key->d, &t.v) == MP_LT;
  }

  static inline std::unique_ptr<RandomNumber> s_random;
  static inline std::unique_ptr<Rsa_Puzzle_Key_Struct> s_key;
};

// The last check is 3*d = 1 modulo lambda, which makes x^d the cube root of x. With lambda = 20,
// for example, d would be 7, since 21 mod 20 is 1.
TEST_F(RsaPuzzle, KeyHasA512BitModulusAndTheCubeRootExponent) {
  EXPECT_EQ(mp_count_bits(&s_key->n), 512);
  Mp threeD, one;
  mp_set(&one.v, 1);
  ASSERT_EQ(mp_mul_d(&s_key->d, 3, &threeD.v), MP_OKAY);
  ASSERT_EQ(mp_mod(&threeD.v, &s_key->lambda, &threeD.v), MP_OKAY);
  EXPECT_EQ(mp_cmp(&threeD.v, &one.v), MP_EQ);
}

TEST_F(RsaPuzzle, InvalidGeneratorIndexIsRefused) {
  Rsa_Puzzle_Key_Struct key;
  EXPECT_EQ(rsaPuzzleMakeKey(s_random->state(), 31, &key), CRYPT_INVALID_PRNG);
  Rsa_Puzzle_Info info;
  EXPECT_EQ(rsaPuzzlePrecompute(s_random->state(), -1, 64, s_key.get(), 8, 4, 100, &info), CRYPT_INVALID_PRNG);
}

// Levels chosen so that both signs of the exponent d - 2^L mod lambda occur:
// a negative one builds the table from inverses.
TEST_F(RsaPuzzle, SolvedPuzzlesPassOnBothExponentSigns) {
  uint32_t levels[2] = {0, 0};
  // Zero marks a sign not yet found, which works because the search starts above it. The slot of a
  // sign already seen is overwritten until the other sign turns up. From 520 on, 2^L is longer
  // than the 512-bit modulus, so the reduction modulo lambda really takes effect.
  for (uint32_t L = 520; L < 4000 && (levels[0] == 0 || levels[1] == 0); ++L) {
    levels[exponentIsNegative(L) ? 1 : 0] = L;
  }
  ASSERT_NE(levels[0], 0u);
  ASSERT_NE(levels[1], 0u);
  Mp rInverse;
  montgomeryInverse(rInverse, s_key->n);
  for (uint32_t L : levels) {
    SCOPED_TRACE(L);
    const auto info = precompute(L);
    for (int round = 0; round < 10; ++round) {
      const Puzzle p = makePuzzle(*info);
      const Bytes y = solve(p.x, s_key->n, L);
      EXPECT_EQ(rsaPuzzleVerifySse(p.x.data(), p.X.data(), y.data(), info.get()), 0);

      // The same fact by the oracle: (X*y)^3 = x (mod n), X read out of X*R.
      Mp x, X, yy, lhs;
      fromBytes(x, p.x.data());
      fromBytes(X, p.X.data());
      fromBytes(yy, y.data());
      EXPECT_EQ(mp_cmp(&x.v, &s_key->n), MP_LT);
      // With x = 0 and X = 0 the relation would hold for any answer, so a zero puzzle would prove
      // nothing.
      EXPECT_FALSE(mp_iszero(&x.v));
      // X holds x^(d - 2^L) times R. Once R is removed, multiplying by y = x^(2^L) leaves x^d, the
      // cube root of x. With R left in, the cube would be off by R^3.
      ASSERT_EQ(mp_mulmod(&X.v, &rInverse.v, &s_key->n, &X.v), MP_OKAY);
      ASSERT_EQ(mp_mulmod(&X.v, &yy.v, &s_key->n, &lhs.v), MP_OKAY);
      Mp three;
      mp_set(&three.v, 3);
      ASSERT_EQ(mp_exptmod(&lhs.v, &three.v, &s_key->n, &lhs.v), MP_OKAY);
      EXPECT_EQ(mp_cmp(&lhs.v, &x.v), MP_EQ);
    }
  }
}

TEST_F(RsaPuzzle, WrongAnswersAreRefused) {
  const uint32_t L = 300;
  const auto info = precompute(L);
  const Puzzle p = makePuzzle(*info);
  const Bytes y = solve(p.x, s_key->n, L);

  Mp yPlusOne;
  fromBytes(yPlusOne, y.data());
  ASSERT_EQ(mp_add_d(&yPlusOne.v, 1, &yPlusOne.v), MP_OKAY);
  Bytes flipped = y;
  flipped[40] ^= 0x10;
  Bytes lowBitFlipped = y;
  lowBitFlipped[63] ^= 0x01;
  // Besides the near misses, p.x is the answer of a client that did no squaring, and the all-zero
  // answer turns the product into 0, whose cube cannot be the non-zero x.
  const Bytes wrong[] = {toBytes(yPlusOne), flipped, lowBitFlipped, p.x, Bytes{}};
  for (const Bytes& answer : wrong) {
    EXPECT_EQ(rsaPuzzleVerifySse(p.x.data(), p.X.data(), answer.data(), info.get()), CRYPT_INVALID_PACKET);
  }
  // The right answer with another puzzle's X fails too.
  const Puzzle other = makePuzzle(*info);
  EXPECT_EQ(rsaPuzzleVerifySse(p.x.data(), other.X.data(), y.data(), info.get()), CRYPT_INVALID_PACKET);
}

// The verifier works with residues, so y and y + n count as the same answer as long as the sum
// fits in 64 bytes. With n = 15, for instance, 2 and 17 are the same residue.
TEST_F(RsaPuzzle, UnreducedAnswerPasses) {
  const uint32_t L = 77;
  const auto info = precompute(L);
  // y + n must stay below 2^512: find a puzzle whose answer is small enough.
  Mp limit;
  ASSERT_EQ(mp_2expt(&limit.v, 512), MP_OKAY);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const Puzzle p = makePuzzle(*info);
    const Bytes y = solve(p.x, s_key->n, L);
    Mp unreduced;
    fromBytes(unreduced, y.data());
    ASSERT_EQ(mp_add(&unreduced.v, &s_key->n, &unreduced.v), MP_OKAY);
    // How often y is below 2^512 - n depends on how close n lies to 2^512, hence the many
    // attempts.
    if (mp_cmp(&unreduced.v, &limit.v) != MP_LT) continue;
    const Bytes answer = toBytes(unreduced);
    EXPECT_EQ(rsaPuzzleVerifySse(p.x.data(), p.X.data(), answer.data(), info.get()), 0);
    return;
  }
  FAIL() << "no answer below 2^512 - n in 64 puzzles";
}

TEST_F(RsaPuzzle, PuzzlesFromTwoPairsOfARepeatedIndexStayValid) {
  // With N = 3 and l = 2 the drawn indices coincide often.
  const uint32_t L = 50;
  const auto info = precompute(L, 3, 2);
  for (int round = 0; round < 20; ++round) {
    const Puzzle p = makePuzzle(*info);
    const Bytes y = solve(p.x, s_key->n, L);
    EXPECT_EQ(rsaPuzzleVerifySse(p.x.data(), p.X.data(), y.data(), info.get()), 0);
  }
}

using RsaPuzzleDeathTest = RsaPuzzle;

TEST_F(RsaPuzzleDeathTest, BadArgumentsAbortWithTheLibraryCheck) {
  // In this style the child process runs the test binary again instead of going on from the fork,
  // so the suite's setup runs in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int N, l;
    const char* condition;
  };
  // Each case breaks exactly one condition and meets the other two, so the message shows which
  // check fired.
  const Case cases[] = {{8, 1, "l>1"}, {4, 4, "N>l"}, {65536, 4, "N<65536"}};
  for (const Case& c : cases) {
    Rsa_Puzzle_Info info;
    EXPECT_DEATH(
        rsaPuzzlePrecompute(s_random->state(), RandomNumber::prngIndex(), 64, s_key.get(), c.N, c.l, 10, &info),
        std::string("LTC_ARGCHK '") + c.condition + "' failure on line [0-9]+ of file");
  }
  const auto info = precompute(10);
  uint8_t x[64], X[64];
  unsigned long shortLength = 63, length = 64;
  EXPECT_DEATH(puzzleGetCurrentPuzzleData(*s_random, info.get(), x, &shortLength, X, &length),
               "LTC_ARGCHK '\\*x_len >= BYTES' failure");
}

TEST_F(RsaPuzzleDeathTest, OversizeModulusIsCritical) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rsa_Puzzle_Key_Struct key;
  // d and lambda are taken from the valid key so that the modulus is the only thing wrong.
  ASSERT_EQ(mp_copy(&s_key->d, &key.d), MP_OKAY);
  ASSERT_EQ(mp_copy(&s_key->lambda, &key.lambda), MP_OKAY);
  // 2^512 takes 513 bits and therefore 65 bytes, one too many; adding 1 keeps the modulus odd.
  ASSERT_EQ(mp_2expt(&key.n, 512), MP_OKAY);  // 65 bytes
  ASSERT_EQ(mp_add_d(&key.n, 1, &key.n), MP_OKAY);
  Rsa_Puzzle_Info info;
  EXPECT_EXIT(
      {
        StderrSink sink;
        rsaPuzzlePrecompute(s_random->state(), RandomNumber::prngIndex(), 64, &key, 8, 4, 10, &info);
      },
      ::testing::ExitedWithCode(1), "RSA_PUZZLE N too large 65");
  // The conversion has a size check of its own, so it is called directly with the same modulus.
  uint32_t limbs[kSseLimbs];
  int used = 0;
  EXPECT_EXIT(
      {
        StderrSink sink;
        tom_to_sse(&key.n, limbs, &used, "n");
      },
      ::testing::ExitedWithCode(1), "tom_to_sse overflow \\(n\\) ");
}

}  // namespace
