/*
 * Checks SHA-1, Base64 and the combined password form against known results, and that a failing
 * primitive ends the process with exit code 1. Hashing goes through libtomcrypt's global table, so
 * SHA-1 has to be registered before a digest is taken; the fixture does this for the tests that
 * hash.
 */
#include "common/crypt/common_crypt_functions.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <iostream>
#include <string>

#include "common/crypt/sha1_base64.h"
#include "log/log.h"
#include "support/stderr_sink.h"

namespace {

std::string toHex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

class CryptFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerSha1Hash()); }
};

TEST_F(CryptFunctionsTest, Sha1MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters, since one input is a million long.
    SCOPED_TRACE(c.input.substr(0, 20));
    unsigned char digest[20] = {};
    cryptSha1(digest, c.input.data(), c.input.size());
    EXPECT_EQ(toHex(digest, sizeof digest), c.digest);
  }
}

TEST_F(CryptFunctionsTest, RegisteringAgainKeepsSha1Working) {
  // Registration runs again in a process that already has the hash, so it must succeed on a
  // repeat.
  ASSERT_TRUE(registerSha1Hash());
  unsigned char digest[20] = {};
  cryptSha1(digest, "abc", 3);
  EXPECT_EQ(toHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptBase64Encode, MatchesStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},  // both non-alphanumeric characters
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(cryptBase64Encode(input.data(), input.size()), expected);
  }
  EXPECT_EQ(cryptBase64Encode(nullptr, 0), "");
}

TEST(CryptBase64Encode, LongInputHasNoLineBreaks) {
  const std::string input(3000, '\x5a');
  const std::string encoded = cryptBase64Encode(input.data(), input.size());
  // 3000 bytes are 1000 groups of three, four characters each.
  EXPECT_EQ(encoded.size(), 4000u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

TEST_F(CryptFunctionsTest, Sha1Base64GivesTheStoredPasswordForm) {
  EXPECT_EQ(sha1Base64("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  // The empty text stays empty instead of becoming the hash of no bytes.
  EXPECT_EQ(sha1Base64(""), "");
  for (const char* text : {"a", "serveradmin", "\xc3\xa4\xc3\xb6\xc3\xbc"}) {
    const std::string stored = sha1Base64(text);
    // 20 digest bytes are six groups of three and two left over: 24 + 4 = 28 characters, the last
    // one a single '='.
    EXPECT_EQ(stored.size(), 28u) << text;
    EXPECT_EQ(stored.find('='), 27u) << text;
  }
}

TEST(CryptFunctionsDeathTest, FailuresOfThePrimitivesEndTheProcess) {
  // The statement runs in a child process, so removing the hash there does not affect other tests.
  // The sink is created inside it because the pattern is matched against the child's stderr.
  EXPECT_EXIT(
      {
        StderrSink sink;
        unregister_hash(&sha1_desc);
        unsigned char digest[20];
        cryptSha1(digest, "abc", 3);
      },
      ::testing::ExitedWithCode(1), "\\|Crypt +\\| *\\|Received Error \\(1\\)");
  // The size check has to come before any read, as the pointer is null.
  EXPECT_EXIT(
      {
        StderrSink sink;
        cryptBase64Encode(nullptr, size_t{1} << 32);
      },
      ::testing::ExitedWithCode(1), "\\|Crypt +\\| *\\|Assertion \"sizeCheck\" failed at ");
}

}  // namespace
