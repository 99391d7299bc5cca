/*
 * Checks the 32-bit MurmurHash3 against fixed values, first over many key lengths at once and then
 * for single inputs. It also pins the seed of the form that writes its result through a pointer,
 * and the handling of lengths below zero.
 */
#include "common/crypt/murmur_hash3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The verification value of the reference test suite: hash the keys
// {}, {0}, {0,1}, ... {0..254} with seed 256 - length, then hash the 256
// little-endian results with seed 0 and take the result.
TEST(MurmurHash3, CorePassesTheReferenceVerification) {
  unsigned char key[256];
  unsigned char hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    // Only the first i bytes are hashed, so key[i], just stored, first counts in the next round.
    // The seed runs from 256 for the empty key down to 1.
    const uint32_t h = murmurHash3_x86_32(key, i, static_cast<uint32_t>(256 - i));
    // Shifting stores the low byte first on any host, as the final hash needs.
    for (int b = 0; b < 4; ++b) hashes[i * 4 + b] = static_cast<unsigned char>(h >> (8 * b));
  }
  EXPECT_EQ(murmurHash3_x86_32(hashes, sizeof hashes, 0), 0xB0F57EE3u);
}

TEST(MurmurHash3, CoreMatchesKnownValues) {
  struct Case {
    std::string input;
    uint32_t seed;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xffffffffu, 0x81F16F39u},
      {std::string(4, '\0'), 0, 0x2362F9DEu},
      {"aaaa", 0x9747b28cu, 0x5A97808Au},
      {"aaa", 0x9747b28cu, 0x283E0130u},  // three tail bytes
      {"aa", 0x9747b28cu, 0x5D211726u},   // two tail bytes
      {"a", 0x9747b28cu, 0x7FA09EA6u},    // one tail byte
      {"Hello, world!", 0x9747b28cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28cu, 0x2FA826CDu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The length comes from the string object, so the four zero bytes count as data.
    EXPECT_EQ(murmurHash3_x86_32(c.input.data(), static_cast<int32_t>(c.input.size()), c.seed), c.hash);
  }
}

TEST(MurmurHash3, ServerFormUsesSeed42) {
  uint32_t out = 0;
  murmurHash3("abc", 3, &out);
  EXPECT_EQ(out, 0x4E4F1E68u);
  EXPECT_EQ(out, murmurHash3_x86_32("abc", 3, 42));
  EXPECT_NE(out, murmurHash3_x86_32("abc", 3, 0));
}

TEST(MurmurHash3, NegativeLengthHashesNothing) {
  EXPECT_EQ(murmurHash3_x86_32("abc", -1, 42), murmurHash3_x86_32("", 0, 42));
  // The pointer must not be read when the length is zero or less.
  EXPECT_EQ(murmurHash3_x86_32(nullptr, -5, 42), murmurHash3_x86_32(nullptr, 0, 42));
}

}  // namespace
