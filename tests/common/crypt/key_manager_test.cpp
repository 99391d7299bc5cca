/*
 * Checks that a key pair can be exported as base64 text, loaded back and used, and that damaged
 * text is refused. The tests decode the exported text to DER and compare its head byte by byte,
 * then sign with a reloaded key and verify with the one it came from. The new managers of a test
 * share one generator, whose stream moves on, so two of them get different keys.
 */
#include "common/crypt/key_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/error_codes.h"

namespace {

class KeyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { registerTomcryptForTests(); }

  static std::vector<unsigned char> decode(const std::string& text) {
    std::vector<unsigned char> der(256);
    int error = 0;
    // The buffer is cut to the number of bytes decoded, so a failed decode leaves an empty vector
    // beside the failed expectation.
    der.resize(cryptBase64Decode(text.data(), text.size(), der.data(), der.size(), &error));
    EXPECT_EQ(error, 0);
    return der;
  }

  RandomNumber random_{fixedTestSeed};
};

TEST_F(KeyManagerTest, NewIdentityExportsBothTextsInTheLibraryLayout) {
  KeyManager manager(random_);
  const auto pub = decode(manager.publicKeyText());
  const auto priv = decode(manager.privateKeyText());
  ASSERT_GE(pub.size(), 8u);
  EXPECT_LE(pub.size(), 128u);
  EXPECT_LE(priv.size(), 192u);
  // SEQUENCE { BIT STRING (one bit: 0 public, 1 private), INTEGER 32, ... }
  EXPECT_EQ(pub[0], 0x30);
  // The comparison starts at offset 2, past the SEQUENCE tag and its one-byte length. In the BIT
  // STRING, 07 says that seven bits are unused, so only the top bit of the next byte counts: 0x00
  // is 0, 0x80 is 1.
  const std::vector<unsigned char> publicHead = {0x03, 0x02, 0x07, 0x00, 0x02, 0x01, 0x20};
  const std::vector<unsigned char> privateHead = {0x03, 0x02, 0x07, 0x80, 0x02, 0x01, 0x20};
  EXPECT_EQ(std::vector<unsigned char>(pub.begin() + 2, pub.begin() + 9), publicHead);
  EXPECT_EQ(std::vector<unsigned char>(priv.begin() + 2, priv.begin() + 9), privateHead);

  // Its unique id: base64 of SHA-1 of the public key text, 28 characters.
  unsigned char digest[20];
  // The hash covers the base64 text, not the DER bytes it encodes.
  cryptSha1(digest, manager.publicKeyText().data(), manager.publicKeyText().size());
  const std::string uid = cryptBase64Encode(digest, sizeof digest);
  EXPECT_EQ(uid.size(), 28u);
  unsigned int error = 1;
  EXPECT_EQ(uidToLetterId(uid, &error).size(), 40u);
  EXPECT_EQ(error, 0u);

  KeyManager another(random_);
  EXPECT_NE(another.publicKeyText(), manager.publicKeyText());
}

TEST_F(KeyManagerTest, StoredPrivateKeyLoadsBack) {
  KeyManager made(random_);
  unsigned int error = 1;
  const auto loaded = KeyManager::fromPrivateKeyText(made.privateKeyText(), &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(loaded->publicKeyText(), made.publicKeyText());
  EXPECT_EQ(loaded->privateKeyText(), made.privateKeyText());

  // The loaded key signs what the original's public key verifies.
  const unsigned char hash[32] = {1, 2, 3};
  unsigned char signature[128];
  unsigned long signatureLength = sizeof signature;
  ASSERT_EQ(ecc_sign_hash(hash, sizeof hash, signature, &signatureLength, random_.state(), RandomNumber::prngIndex(),
                          loaded->key()),
            CRYPT_OK);
  // ecc_verify_hash returns CRYPT_OK for a mismatched signature too; the verdict is in valid.
  int valid = 0;
  ASSERT_EQ(ecc_verify_hash(signature, signatureLength, hash, sizeof hash, &valid, made.key()), CRYPT_OK);
  EXPECT_EQ(valid, 1);
}

TEST_F(KeyManagerTest, DamagedStoredKeyIsAnInvalidParameter) {
  KeyManager made(random_);
  const std::string& text = made.privateKeyText();
  auto der = decode(text);
  auto wrongSize = der;
  // Offset 8 is the value of the INTEGER: two bytes of SEQUENCE head, four of BIT STRING, then 02
  // 01.
  ASSERT_EQ(wrongSize[8], 0x20);
  wrongSize[8] = 0x21;  // no curve of 33 bytes
  // The outer length still promises the ten bytes cut off here.
  auto truncated = der;
  truncated.resize(der.size() - 10);
  const std::string damaged[] = {
      "",
      "!!!!" + text.substr(4),
      cryptBase64Encode(wrongSize.data(), wrongSize.size()),
      cryptBase64Encode(truncated.data(), truncated.size()),
      text + text + text + text,  // longer than any stored key
  };
  for (const std::string& stored : damaged) {
    unsigned int error = 0;
    EXPECT_EQ(KeyManager::fromPrivateKeyText(stored, &error), nullptr) << stored;
    EXPECT_EQ(error, static_cast<unsigned int>(ERROR_invalid_parameter)) << stored;
  }
}

}  // namespace
