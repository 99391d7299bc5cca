#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/encryption/cpu_aes.h"

namespace {

// EAX and CTR through the cipher registry give the same bytes whichever AES
// carries them.
TEST(CpuAesModes, EaxAndCtrMatchSoftwareAes) {
  if (!cpuHasAesNi()) GTEST_SKIP() << "processor without AES-NI";
  // The registry tells ciphers apart by id, so the software AES goes in
  // under an id and name of its own.
  static ltc_cipher_descriptor software = aes_desc;
  software.ID = 250;
  software.name = "software-aes";
  const int hw = register_cipher(&cpu_aes_desc);
  const int sw = register_cipher(&software);
  ASSERT_GE(hw, 0);
  ASSERT_GE(sw, 0);
  ASSERT_NE(hw, sw);

  std::mt19937 rng(11);
  for (size_t length : {0, 1, 15, 16, 17, 100, 487, 1097}) {
    uint8_t key[16], nonce[16], header[5];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : nonce) b = static_cast<uint8_t>(rng());
    for (auto& b : header) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> pt(length + 1);  // never empty: the library wants a buffer
    for (auto& b : pt) b = static_cast<uint8_t>(rng());

    std::vector<uint8_t> a(length + 1), b(length + 1);
    uint8_t tagA[16], tagB[16];
    unsigned long la = 8, lb = 8;
    ASSERT_EQ(
        eax_encrypt_authenticate_memory(hw, key, 16, nonce, 16, header, 5, pt.data(), length, a.data(), tagA, &la),
        CRYPT_OK);
    ASSERT_EQ(
        eax_encrypt_authenticate_memory(sw, key, 16, nonce, 16, header, 5, pt.data(), length, b.data(), tagB, &lb),
        CRYPT_OK);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + length, b.begin())) << length;
    EXPECT_EQ(0, std::memcmp(tagA, tagB, 8)) << length;

    symmetric_CTR ctrA, ctrB;
    ASSERT_EQ(ctr_start(hw, nonce, key, 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctrA), CRYPT_OK);
    ASSERT_EQ(ctr_start(sw, nonce, key, 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctrB), CRYPT_OK);
    ctr_encrypt(pt.data(), a.data(), length, &ctrA);
    ctr_encrypt(pt.data(), b.data(), length, &ctrB);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + length, b.begin())) << length;
    ctr_done(&ctrA);
    ctr_done(&ctrB);
  }
}

}  // namespace
