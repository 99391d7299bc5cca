/*
 * Checks the exact bytes that are signed for integration requests and responses, and that a
 * signature holds only for its text and key. The fixture brings up the process's crypto library
 * around each test, and testKeys makes a new pair on every call, so two calls give two different
 * servers' keys. The layout matters because the verifying side must rebuild the same bytes.
 */
#include "server/virtualserver/integrations/integration_signing.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/crypto_start.h"

namespace {

// Signing hashes through the process's crypto library, as at server start.
class IntegrationSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTomcryptForTests();
    startProcessCrypto(Cryptlib());
  }
  void TearDown() override { stopProcessCrypto(); }
};

VirtualServerKeyPair testKeys() {
  VirtualServerKeyPair keys;
  EXPECT_EQ(ed25519CreateKeyPair(keys.publicKey, keys.privateKey), 0);
  return keys;
}

TEST_F(IntegrationSigning, SignTextIsTheFieldsInTheirOrderWithBigEndianNumbers) {
  const VirtualServerKeyPair keys = testKeys();
  // The time is the last argument but stands before the last text. The first number fills four
  // bytes and the time eight, so 0x0A0B0C0D0E gets three leading zero bytes.
  const IntegrationSignText signText = makeIntegrationSignText(keys, "one", 0x01020304, "two", "three", 0x0A0B0C0D0E);
  EXPECT_EQ(signText.time, 0x0A0B0C0D0E);
  EXPECT_EQ(signText.publicKey, keys.publicKey);
  const std::string key(reinterpret_cast<const char*>(keys.publicKey.data()), keys.publicKey.size());
  // The lengths are given because a plain literal would end at its first zero byte.
  EXPECT_EQ(signText.text, std::string("one") + std::string("\x01\x02\x03\x04", 4) + key + "two" +
                               std::string("\x00\x00\x00\x0A\x0B\x0C\x0D\x0E", 8) + "three");

  const auto [time, response] = makeIntegrationResponseSignText("a", "b", "c", 1);
  EXPECT_EQ(time, 1);
  EXPECT_EQ(response, std::string("ab") + std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) + "c");
}

TEST_F(IntegrationSigning, SignatureVerifiesUnderTheServerKeyOnly) {
  const VirtualServerKeyPair keys = testKeys();
  const std::string text = makeIntegrationSignText(keys, "add", 2, "x", "y", 1700000000).text;
  const ed25519::Signature_t signature = signWithVirtualServerKey(keys, text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(ed25519Verify(signature, bytes, text.size(), keys.publicKey), 0);
  std::string changed = text;
  // Flips one bit of the final character, turning y into x; that alone must break the signature.
  changed.back() ^= 1;
  EXPECT_NE(ed25519Verify(signature, reinterpret_cast<const uint8_t*>(changed.data()), changed.size(), keys.publicKey),
            0);
  const VirtualServerKeyPair other = testKeys();
  EXPECT_NE(ed25519Verify(signature, bytes, text.size(), other.publicKey), 0);
}

}  // namespace
