/*
 * Checks the process-wide crypto context: random bytes come only while it is published, each
 * publication counts as a start, and the last withdrawal removes it. Copies of a Cryptlib share
 * one context object. The first test needs a process in which nothing is published yet.
 */
#include <gtest/gtest.h>

#include <array>

#include "crypto/cryptlib.h"

namespace {

TEST(Cryptlib, RandomBytesNeedThePublishedContext) {
  std::array<uint8_t, 40> buffer{};
  ASSERT_FALSE(processCryptlib().has_value());
  EXPECT_EQ(cryptlibRandomBytes(buffer.data()), 1);

  publishProcessCryptlib(Cryptlib());
  publishProcessCryptlib(Cryptlib());  // a second start shares the slot
  EXPECT_EQ(cryptlibRandomBytes(buffer.data()), 0);
  std::array<uint8_t, 40> second{};
  EXPECT_EQ(cryptlibRandomBytes(second.data()), 0);
  EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 32),
            std::vector<uint8_t>(second.begin(), second.begin() + 32));
  for (size_t i = 32; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0) << "exactly 32 bytes";

  withdrawProcessCryptlib();
  EXPECT_TRUE(processCryptlib().has_value()) << "one start is still running";
  withdrawProcessCryptlib();
  EXPECT_FALSE(processCryptlib().has_value());
  EXPECT_EQ(cryptlibRandomBytes(buffer.data()), 1);
  withdrawProcessCryptlib();  // an extra stop changes nothing
  EXPECT_FALSE(processCryptlib().has_value());
}

TEST(Cryptlib, CopiesShareOneContext) {
  const Cryptlib a;
  const Cryptlib b = a;
  EXPECT_EQ(a.impl(), b.impl());
  EXPECT_NE(Cryptlib().impl(), a.impl());
  deleteCryptlib(nullptr);
  deleteCryptlib(new Cryptlib(a));
  // The two shares left belong to a and b; the heap copy gave its own back when deleted.
  EXPECT_EQ(a.impl().use_count(), 2);
}

}  // namespace
