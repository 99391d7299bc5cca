// The signed-version check on its own: the text limit, the cache, and the
// failure limit after which only known versions pass.

#include <gtest/gtest.h>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/ids/error_codes.h"
#include "crypto/crypto_start.h"
#include "server/virtualserver/admission/client_version_verifier.h"
#include "support/protocol_client_voice.h"

namespace {

using protocol_test::VersionKey;

// Checks ClientVersionVerifier without a server. SetUp makes a new key pair for each test and
// hands the verifier only the public key, so tests sign their own versions and start with no known
// versions and no failures. The crypto setup is shared by the suite and has to be in place before
// the first key is made.
class VersionVerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerTomcryptForTests();
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }

  void SetUp() override {
    key = VersionKey::make();
    verifier = std::make_unique<ClientVersionVerifier>(key.publicKey);
  }

  VersionKey key;
  std::unique_ptr<ClientVersionVerifier> verifier;
};

TEST_F(VersionVerifierTest, SignatureFormAndTextLength) {
  const std::string version100 = std::string(95, 'v');  // "Linux" + 95 bytes = 100
  const std::string version101 = std::string(96, 'v');
  // Encoded with lengths 63 and 65, this gives valid base64 of the wrong size, which is refused
  // with the same error as text that isn't base64.
  unsigned char bytes[65] = {};
  struct Case {
    std::string version;
    std::string signature;
    uint32_t result;
  };
  const Case cases[] = {
      {"1.0", key.sign("Linux", "1.0"), ERROR_ok},
      {version100, key.sign("Linux", version100), ERROR_ok},
      {version101, key.sign("Linux", version101), ERROR_client_is_modified},
      {"1.0", "%%%", ERROR_undefined_error},
      {"1.0", cryptBase64Encode(bytes, 63), ERROR_undefined_error},
      {"1.0", cryptBase64Encode(bytes, 65), ERROR_undefined_error},
      {"1.1", key.sign("Linux", "1.0"), ERROR_client_is_modified},
  };
  for (const Case& c : cases) EXPECT_EQ(verifier->verify("Linux", c.version, c.signature), c.result) << c.version;
  // Only the last case counts, where a signature for 1.0 is used with 1.1. The 101-byte text is
  // properly signed and still refused, but adds no failure.
  EXPECT_EQ(verifier->failureCount(), 1u);
}

TEST_F(VersionVerifierTest, AfterTenFailuresOnlyKnownVersionsPass) {
  // This has to succeed before the failures, as that is what makes the version known.
  ASSERT_EQ(verifier->verify("Linux", "known", key.sign("Linux", "known")), ERROR_ok);
  const VersionKey other = VersionKey::make();
  for (int i = 0; i < 10; ++i) {
    const std::string version = "forged" + std::to_string(i);
    EXPECT_EQ(verifier->verify("Linux", version, other.sign("Linux", version)), ERROR_client_is_modified);
  }
  EXPECT_EQ(verifier->failureCount(), 10u);
  // The signature is right, yet after ten failures an unknown version isn't checked any more and
  // gets an error of its own. Resetting the count lets the same call succeed.
  EXPECT_EQ(verifier->verify("Linux", "new", key.sign("Linux", "new")), ERROR_can_not_verify_client_at_this_moment);
  // A known version needs no check, so even a wrong signature passes.
  EXPECT_EQ(verifier->verify("Linux", "known", key.sign("Linux", "known")), ERROR_ok);
  verifier->resetFailures();
  EXPECT_EQ(verifier->verify("Linux", "new", key.sign("Linux", "new")), ERROR_ok);
}

}  // namespace
