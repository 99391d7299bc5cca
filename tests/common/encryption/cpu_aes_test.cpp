/*
 * Compares the AES built on the processor's instructions with libtomcrypt's software AES and with
 * fixed vectors, for 16, 24 and 32 byte keys. Both sit behind the same kind of descriptor: setup
 * expands a key into a symmetric_key, which the block functions then use. The processor's setup
 * also takes an already expanded key back as its key argument. The tests that run the instructions
 * skip on a processor without them, while the descriptor test runs on any processor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/encryption/cpu_aes.h"
#include "support/hex.h"

namespace {

class CpuAes : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test of this fixture reaches an
  // instruction the processor lacks.
  void SetUp() override {
    if (!cpuHasAesNi()) GTEST_SKIP() << "processor without AES-NI";
  }
};

TEST_F(CpuAes, StandardVectorsEncryptAndDecryptOnBothPaths) {
  struct Case {
    const char* key;
    const char* ct;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  // The processor's instructions and libtomcrypt's portable AES must agree.
  const ltc_cipher_descriptor* paths[] = {&cpu_aes_desc, &aes_desc};
  const auto pt = fromHex("00112233445566778899aabbccddeeff");
  for (const ltc_cipher_descriptor* path : paths) {
    for (const Case& c : cases) {
      const auto key = fromHex(c.key);
      symmetric_key skey;
      // 0 rounds asks for the default of the key length.
      ASSERT_EQ(path->setup(key.data(), static_cast<int>(key.size()), 0, &skey), CRYPT_OK);
      uint8_t out[16];
      uint8_t back[16];
      path->ecb_encrypt(pt.data(), out, &skey);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16), fromHex(c.ct)) << path->name << " " << c.key;
      path->ecb_decrypt(out, back, &skey);
      EXPECT_EQ(std::vector<uint8_t>(back, back + 16), pt) << path->name << " " << c.key;
    }
  }
  EXPECT_EQ(cpu_aes_test(), CRYPT_OK);
}

TEST_F(CpuAes, MatchesSoftwareAesOnRandomKeysAndBlocks) {
  std::mt19937 rng(7);
  for (int keyLength : {16, 24, 32}) {
    for (int round = 0; round < 50; ++round) {
      uint8_t key[32];
      uint8_t block[16];
      for (auto& b : key) b = static_cast<uint8_t>(rng());
      for (auto& b : block) b = static_cast<uint8_t>(rng());
      symmetric_key hw;
      symmetric_key sw;
      ASSERT_EQ(cpu_aes_setup(key, keyLength, 0, &hw), CRYPT_OK);
      ASSERT_EQ(aes_desc.setup(key, keyLength, 0, &sw), CRYPT_OK);
      uint8_t a[16], b[16];
      cpu_aes_ecb_encrypt(block, a, &hw);
      aes_desc.ecb_encrypt(block, b, &sw);
      ASSERT_EQ(0, std::memcmp(a, b, 16)) << keyLength;
      // Decryption gets the random block and not a ciphertext, so it is compared on its own and
      // not as a round trip.
      cpu_aes_ecb_decrypt(block, a, &hw);
      aes_desc.ecb_decrypt(block, b, &sw);
      ASSERT_EQ(0, std::memcmp(a, b, 16)) << keyLength;
    }
  }
}

TEST_F(CpuAes, SetupChecksKeyLengthAndRounds) {
  struct Case {
    int keyLength;
    int rounds;
    int expected;
  };
  // 16, 24 and 32 byte keys go with 10, 12 and 14 rounds; a count that belongs to another key
  // length is refused.
  const Case cases[] = {
      {40, 0, CRYPT_INVALID_KEYSIZE},
      {20, 0, CRYPT_INVALID_KEYSIZE},
      {16, 12, CRYPT_INVALID_ROUNDS},
      {24, 12, CRYPT_OK},
      {16, 10, CRYPT_OK},
      {32, 14, CRYPT_OK},
      {32, 10, CRYPT_INVALID_ROUNDS},
      {8, 0, CRYPT_INVALID_KEYSIZE},
  };
  uint8_t key[64] = {};
  for (const Case& c : cases) {
    symmetric_key skey;
    EXPECT_EQ(cpu_aes_setup(key, c.keyLength, c.rounds, &skey), c.expected) << c.keyLength << "/" << c.rounds;
  }
}

TEST_F(CpuAes, FinishedRecordEncryptsAsItsExpandedKey) {
  const auto pt = fromHex("00112233445566778899aabbccddeeff");
  for (int keyLength : {16, 24, 32}) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xa5 ^ i);
    symmetric_key expanded;
    ASSERT_EQ(cpu_aes_setup(key, keyLength, 0, &expanded), CRYPT_OK);
    uint8_t want[16];
    cpu_aes_ecb_encrypt(pt.data(), want, &expanded);

    // In place, and moved to a copy 8 bytes off its original 16-byte phase.
    alignas(16) uint8_t moved[kCpuAesScheduleSize + 8];
    const uint8_t* original = reinterpret_cast<const uint8_t*>(&expanded);
    // The array moved starts on a 16-byte boundary. An original at a multiple of 16 gives offset
    // 8, one at 8 past it gives offset 0, so the copy's phase differs by 8 either way and the 8
    // spare bytes are enough. This catches a setup that relies on the record's alignment.
    uint8_t* shifted = moved + ((reinterpret_cast<uintptr_t>(original) + 8) % 16);
    std::memcpy(shifted, original, kCpuAesScheduleSize);
    for (const uint8_t* record : {original, static_cast<const uint8_t*>(shifted)}) {
      symmetric_key copy;
      ASSERT_EQ(cpu_aes_setup(record, kCpuAesScheduleSize, 0, &copy), CRYPT_OK);
      uint8_t out[16], back[16];
      cpu_aes_ecb_encrypt(pt.data(), out, &copy);
      EXPECT_EQ(0, std::memcmp(out, want, 16)) << keyLength;
      cpu_aes_ecb_decrypt(out, back, &copy);
      EXPECT_EQ(std::vector<uint8_t>(back, back + 16), pt);
    }
  }
  // Bytes that are not a record are refused.
  uint8_t junk[kCpuAesScheduleSize] = {};
  // The length alone does not make a record: the content counts too, and a mismatch is reported as
  // a bad key size.
  junk[0] = 10;
  junk[4] = 24;
  symmetric_key skey;
  EXPECT_EQ(cpu_aes_setup(junk, kCpuAesScheduleSize, 0, &skey), CRYPT_INVALID_KEYSIZE);
}

TEST(CpuAesDescriptor, ShapeKeySizeAndSwitch) {
  EXPECT_STREQ(cpu_aes_desc.name, "rijndael");
  EXPECT_EQ(cpu_aes_desc.ID, 6);
  EXPECT_EQ(cpu_aes_desc.block_length, 16);
  EXPECT_EQ(cpu_aes_desc.default_rounds, 10);
  EXPECT_EQ(cpu_aes_desc.accel_ecb_encrypt, nullptr);

  int size = 15;
  EXPECT_EQ(cpu_aes_keysize(&size), CRYPT_INVALID_KEYSIZE);
  // The size is read and then overwritten: 24, 32 and 100 all come down to 16, although setup
  // accepts the longer keys.
  for (int asked : {16, 24, 32, 100}) {
    size = asked;
    EXPECT_EQ(cpu_aes_keysize(&size), CRYPT_OK);
    EXPECT_EQ(size, 16);
  }

  // The switch outlives this test, so it is turned back below; otherwise later fixture tests in
  // this process would be skipped.
  forceAesNiOff(true);
  EXPECT_FALSE(cpuHasAesNi());
  // libtomcrypt registers its software AES under "rijndael" only through this descriptor.
  EXPECT_EQ(&rijndaelDescriptor(), &rijndael_desc);
  EXPECT_STREQ(rijndaelDescriptor().name, "rijndael");
  forceAesNiOff(false);
  if (cpuHasAesNi()) {
    EXPECT_EQ(&rijndaelDescriptor(), &cpu_aes_desc);
  }
}

}  // namespace
