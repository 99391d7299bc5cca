/*
 * Checks the helpers that turn an identity's unique id into letters, decode base64 into a bounded
 * buffer, rate a key by the leading zero bits of a SHA-1, draw random text and undo the scrambling
 * of build text. Several tests work out the expected answer a second way, with a bit loop, an
 * inverse function or a twin generator on the same seed, and compare it with the function's
 * result. The fixture registers the libtomcrypt algorithms before each of its tests, so that hash
 * and generator find them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/error_codes.h"
#include "support/stderr_sink.h"

namespace {

class IdentityFunctions : public ::testing::Test {
 protected:
  void SetUp() override { registerTomcryptForTests(); }
};

std::string base64Of(const std::vector<unsigned char>& bytes) { return cryptBase64Encode(bytes.data(), bytes.size()); }

// Byte i is i * 17 + 3 modulo 256, so 3, 20, 37 and, at i = 15, 258 wrapped to 2. Neighbours
// differ, which makes a shifted or swapped byte visible.
std::vector<unsigned char> countingBytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 17 + 3);
  return bytes;
}

TEST_F(IdentityFunctions, LetterIdNeedsExactlyTwentyDecodedBytes) {
  const std::vector<unsigned char> digest = countingBytes(20);
  std::string expected;
  // High four bits first: byte 3 becomes "ad" and byte 20 (0x14) becomes "be".
  for (unsigned char b : digest) {
    expected += static_cast<char>('a' + (b >> 4));
    expected += static_cast<char>('a' + (b & 15));
  }
  unsigned int error = 99;
  EXPECT_EQ(uidToLetterId(base64Of(digest), &error), expected);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(uidToLetterId(base64Of(std::vector<unsigned char>(20, 0xFF)), &error), std::string(40, 'p'));

  // 19, 20 and 21 bytes all encode to 28 characters, so the text length cannot tell them apart;
  // the count of decoded bytes must decide.
  const std::string refused[] = {base64Of(countingBytes(19)), base64Of(countingBytes(21)),
                                 "not*base64*at*all!!!!!!!!!!=", ""};
  for (const std::string& id : refused) {
    error = 0;
    EXPECT_EQ(uidToLetterId(id, &error), "") << id;
    EXPECT_EQ(error, static_cast<unsigned int>(ERROR_convert_error)) << id;
  }
}

TEST_F(IdentityFunctions, Base64DecodeRefusesTextsAboveTwiceTheCapacity) {
  unsigned char out[64];
  int error = 0;
  // More than 2 * 20 + 6 characters are refused before decoding.
  const std::string text47 = std::string(47, 'A');
  EXPECT_EQ(cryptBase64Decode(text47.data(), text47.size(), out, 20, &error), 0u);
  EXPECT_EQ(error, 1);

  // 28 characters pass the length limit for capacity 20 (46) and also for 19 (44), so the later
  // refusal at 19 comes from the decoded size.
  const std::string twenty = base64Of(countingBytes(20));
  EXPECT_EQ(cryptBase64Decode(twenty.data(), twenty.size(), out, 20, &error), 20u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 20), countingBytes(20));

  // Output that does not fit, and text that is not base64.
  EXPECT_EQ(cryptBase64Decode(twenty.data(), twenty.size(), out, 19, &error), 0u);
  EXPECT_EQ(error, 1);
  const std::string bad = "Q";  // a lone character holds no byte
  EXPECT_EQ(cryptBase64Decode(bad.data(), bad.size(), out, 20, &error), 0u);
  EXPECT_EQ(error, 1);
}

// The level is the number of zero bits at the start of SHA-1(key text ||
// counter), counted from bit 0 of byte 0 upwards; levels above 128 count as 128.
int zeroBitsFromLowEnd(const unsigned char* digest) {
  int bits = 0;
  for (int i = 0; i < 20; ++i) {
    for (int b = 0; b < 8; ++b) {
      // Bytes 00 02 give 8 zeros from the first byte and one from bit 0 of the second, so 9.
      if ((digest[i] >> b) & 1) return bits;
      ++bits;
    }
  }
  return bits;
}

TEST_F(IdentityFunctions, SecurityLevelCountsLowOrderZeroBits) {
  const std::string key = "MEwDAgcAAgEgAiEA1Fb3Vr5dwb0Eb9f2bHHsMlKYrDM2d3fnbI08dbzvhPYCIQCVmfkLPSjqQ3o4";
  const uint32_t levels[] = {0, 1, 2, 5, 8, 9, 12, 16, 128, 200};
  bool sawByteZeroOnlyCase = false;
  // A zero first byte followed by an odd one turns up about once in 512 digests, so 20000 counters
  // give some 39 hits; the flag checks that the case did occur.
  for (uint64_t counter = 0; counter < 20000; ++counter) {
    const std::string joined = key + std::to_string(counter);
    unsigned char digest[20];
    cryptSha1(digest, joined.data(), joined.size());
    const int zeros = zeroBitsFromLowEnd(digest);
    for (uint32_t level : levels) {
      const bool expected = zeros >= static_cast<int>(std::min<uint32_t>(level, 128));
      ASSERT_EQ(checkIdentitySecurityLevel(key, counter, level), expected) << counter << " " << level;
    }
    // Level 9 needs bit 0 of byte 1 clear as well as byte 0 zero.
    if (digest[0] == 0 && (digest[1] & 1) != 0) {
      sawByteZeroOnlyCase = true;
      EXPECT_TRUE(checkIdentitySecurityLevel(key, counter, 8));
      EXPECT_FALSE(checkIdentitySecurityLevel(key, counter, 9));
    }
  }
  EXPECT_TRUE(sawByteZeroOnlyCase);
  EXPECT_TRUE(checkIdentitySecurityLevel("", UINT64_MAX, 0));
}

TEST_F(IdentityFunctions, RandomTextIsBase64WithoutSlash) {
  RandomNumber random(fixedTestSeed);
  RandomNumber mirror(fixedTestSeed);
  for (size_t count : {size_t{1}, size_t{8}, size_t{107}, size_t{108}, size_t{200}}) {
    const std::string text = randomText(&random, count);
    // Each call is expected to use up 80 bytes whatever the count, so the mirror draws the same
    // amount to stay in step. 80 bytes encode to 27 groups of four, 108 characters ending in one
    // "=".
    unsigned char bytes[80];
    mirror.getBytes(bytes, sizeof bytes);
    std::string expected = cryptBase64Encode(bytes, sizeof bytes);
    ASSERT_EQ(expected.size(), 108u);
    expected.resize(std::min<size_t>(count, 108));
    for (char& c : expected) c = c == '/' ? 'R' : c;
    EXPECT_EQ(text, expected) << count;
  }
  const std::string full = randomText(&random, 200);
  EXPECT_EQ(full.size(), 108u);
  EXPECT_EQ(full.back(), '=');
  // Over many draws the alphabet is letters, digits and "+" only.
  for (int i = 0; i < 200; ++i) {
    // 107 characters stop just before the padding, so "=" cannot appear.
    const std::string text = randomText(&random, 107);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"),
              std::string::npos)
        << text;
  }
}

TEST_F(IdentityFunctions, UnscramblesWhatTheBuildScrambled) {
  // The build's side: XOR with the table, then two letters per byte.
  auto scramble = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ kBuildTextXorTable[i]);
      out += static_cast<char>('a' + (b >> 4));
      out += static_cast<char>('a' + (b & 15));
    }
    return out;
  };
  EXPECT_EQ(unscrambleHexText(scramble("3.0.13 [Build: 1500000000]")), "3.0.13 [Build: 1500000000]");
  EXPECT_EQ(unscrambleHexText(scramble(std::string("ab\0cd", 5))), "ab");
  // 255 characters scramble to 510 letters, which still decode; the odd-length text and the 512
  // letters below yield an empty string.
  const std::string longest(255, 'x');
  EXPECT_EQ(unscrambleHexText(scramble(longest)), longest);
  EXPECT_EQ(unscrambleHexText(""), "");
  EXPECT_EQ(unscrambleHexText("abc"), "");
  EXPECT_EQ(unscrambleHexText(std::string(512, 'a')), "");
}

TEST_F(IdentityFunctions, PackedKeyPairIsPublicThenPrivate) {
  std::array<uint8_t, 32> pub{}, priv{};
  for (int i = 0; i < 32; ++i) {
    // The two value ranges, 0x00 to 0x1F and 0x80 to 0x9F, do not overlap, so swapped halves would
    // show. The first byte is zero, so the packing must not stop at a terminator.
    pub[i] = static_cast<uint8_t>(i);
    priv[i] = static_cast<uint8_t>(0x80 + i);
  }
  const std::string packed = packKeyPair(pub, priv);
  ASSERT_EQ(packed.size(), 64u);
  EXPECT_EQ(packed.substr(0, 32), std::string(pub.begin(), pub.end()));
  EXPECT_EQ(packed.substr(32), std::string(priv.begin(), priv.end()));
}

TEST_F(IdentityFunctions, XorBytesCombinesBytewise) {
  unsigned char a[4] = {0x0F, 0xF0, 0xAA, 0x55};
  const unsigned char b[4] = {0xFF, 0xFF, 0xAA, 0x00};
  xorBytes(a, b, 3);
  EXPECT_EQ(std::vector<unsigned char>(a, a + 4), (std::vector<unsigned char>{0xF0, 0x0F, 0x00, 0x55}));
  // With length 0 the null operand must not be read.
  xorBytes(a, nullptr, 0);
}

TEST(IdentityFunctionsDeathTest, RandomTextWithoutGeneratorIsCritical) {
  EXPECT_EXIT(
      {
        StderrSink sink;
        randomText(nullptr, 8);
      },
      ::testing::ExitedWithCode(1), "Assertion \"randomNumber != 0\" failed");
}

}  // namespace
