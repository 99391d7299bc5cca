/*
 * Checks key creation, signing, verification, key agreement and chain-key derivation against the
 * RFC vectors and against libsodium as a second implementation. CryptoFixture starts the process
 * crypto context before each test and stops it afterwards, so a test that stops it midway starts
 * it again to keep the calls paired. Tests steer key creation through the routine table, which
 * TearDown puts back to the standard one. Private keys here are clamped scalars, not seeds, and
 * this shapes how signatures and the libsodium comparisons are made.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_fixture.h"
#include "crypto/ed25519.h"
#include "crypto/hasher.h"
#include "support/hex.h"
#include "log/log.h"

namespace {

using ed25519::Private_Key_t;
using ed25519::Public_Key_t;
using ed25519::Shared_Secret_t;
using ed25519::Signature_t;

// Shorter hex leaves zero bytes at the end. The hex must not decode to more bytes than Array
// holds, as std::copy does not check the destination.
template <typename Array>
Array arrayFromHex(std::string_view hex) {
  Array out{};
  const auto bytes = fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The values are hex text. secret is the 32-byte seed, not a scalar, and signature is R followed
// by S, 32 bytes each.
struct RfcVector {
  const char* name;
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const RfcVector kRfcVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77"
     "b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20"
     "329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd1"
     "77e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d"
     "1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b"
     "928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8"
     "ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e"
     "1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf"
     "67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9"
     "c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c341"
     "4a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b"
     "1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead9"
     "4f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c"
     "30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f67"
     "24517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d7"
     "8ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57"
     "f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600"
     "a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17"
     "c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876"
     "e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d4"
     "0fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64df"
     "ac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d9"
     "4b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// y = 2 gives x^2 = 3 / (4d + 1), which is not a square mod p.
const Public_Key_t kUndecodableKey =
    arrayFromHex<Public_Key_t>("0200000000000000000000000000000000000000000000000000000000000000");

bool sodiumAccepts(const Signature_t& sig, const std::vector<uint8_t>& message, const Public_Key_t& key) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

class Ed25519Test : public CryptoFixture {
 protected:
  // sodium_init() returns 1 when the library was already set up, so only a negative result is a
  // failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void createKeyPair(Public_Key_t& pub, Private_Key_t& priv) { ASSERT_EQ(ed25519CreateKeyPair(pub, priv), CRYPTO_OK); }
};

TEST_F(Ed25519Test, RfcVectors) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const auto message = fromHex(v.message);
    const auto rfcSignature = arrayFromHex<Signature_t>(v.signature);
    const auto rfcKey = arrayFromHex<Public_Key_t>(v.publicKey);
    EXPECT_EQ(ed25519Verify(rfcSignature, message.data(), message.size(), rfcKey), CRYPTO_OK);

    // Byte 5 lies in R, so S is unchanged and the refusal cannot come from the check on the top
    // bits of S.
    Signature_t tampered = rfcSignature;
    tampered[5] ^= 0x01;
    EXPECT_EQ(ed25519Verify(tampered, message.data(), message.size(), rfcKey), CRYPTO_SIGNATURE_INVALID);

    // Key creation fed the RFC secret as its seed gives the RFC public key.
    useSeed(fromHex(v.secret).data());
    Public_Key_t pub{};
    Private_Key_t priv{};
    createKeyPair(pub, priv);
    EXPECT_EQ(toHex(pub), v.publicKey);
    // The private key holds the clamped scalar: the low three bits are clear, bit 254 is set and
    // bit 255 is clear.
    EXPECT_EQ(priv[0] & 7, 0);
    EXPECT_EQ(priv[31] & 0xC0, 0x40);

    // The nonce comes from the clamped scalar, so the signature is ours, not
    // the RFC's, yet every verifier accepts it.
    Signature_t ours{};
    ed25519Sign(ours, message.data(), message.size(), pub, priv);
    EXPECT_NE(ours, rfcSignature);
    EXPECT_EQ(ed25519Verify(ours, message.data(), message.size(), pub), CRYPTO_OK);
    EXPECT_TRUE(sodiumAccepts(ours, message, pub));
  }
}

// R and the public key put 64 bytes ahead of the message in the hash, so lengths 63 and 64 make
// 127 and 128 bytes, on either side of a full SHA-512 block.
TEST_F(Ed25519Test, OwnSignaturesPassAnIndependentVerifier) {
  Public_Key_t pub{};
  Private_Key_t priv{};
  createKeyPair(pub, priv);
  for (size_t length : {0u, 1u, 63u, 64u, 1023u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> message(length);
    if (length > 0) randombytes_buf(message.data(), message.size());
    Signature_t first{}, second{};
    ed25519Sign(first, message.data(), message.size(), pub, priv);
    ed25519Sign(second, message.data(), message.size(), pub, priv);
    EXPECT_EQ(first, second) << "signing is deterministic";
    EXPECT_TRUE(sodiumAccepts(first, message, pub));
    EXPECT_EQ(ed25519Verify(first, message.data(), message.size(), pub), CRYPTO_OK);
    // An empty vector has no last byte to alter, and back() on it is undefined.
    if (length > 0) {
      message.back() ^= 0x80;
      EXPECT_EQ(ed25519Verify(first, message.data(), message.size(), pub), CRYPTO_SIGNATURE_INVALID);
    }
  }
}

TEST_F(Ed25519Test, TopBitsOfSAreRefusedBeforeAnyHashing) {
  const RfcVector& v = kRfcVectors[1];
  const auto message = fromHex(v.message);
  const auto key = arrayFromHex<Public_Key_t>(v.publicKey);
  auto signature = arrayFromHex<Signature_t>(v.signature);
  // Sets bit 253 of S: the last byte goes from 0x00 to 0x20. S is then at least 2^253 and is
  // refused by its top three bits alone.
  signature[63] |= 0x20;
  // Without the process context any hashing would end the process.
  stopProcessCrypto();
  EXPECT_EQ(ed25519Verify(signature, message.data(), message.size(), key), CRYPTO_SIGNATURE_INVALID);
  startProcessCrypto(Cryptlib());
}

TEST_F(Ed25519Test, UnreducedSIsAccepted) {
  // S + L still fits below 2^253 for this vector, and names the same scalar.
  const RfcVector& v = kRfcVectors[0];
  auto signature = arrayFromHex<Signature_t>(v.signature);
  // The group order L, least significant byte first, as S is stored. libsodium by default refuses
  // an S of L or more, so this test does not ask it.
  const auto order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds from the low end with a carry of 0 or 1. The first step is 0x5f + 0xed = 0x14c: 0x4c is
    // stored and 1 is carried.
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // The last byte becomes 0x0b + 0x10 = 0x1b. Had the sum set one of the top three bits, the
  // signature would be refused for that, and the test would say nothing about unreduced values.
  ASSERT_EQ(signature[63] & 0xE0, 0);
  EXPECT_EQ(ed25519Verify(signature, nullptr, 0, arrayFromHex<Public_Key_t>(v.publicKey)), CRYPTO_OK);
}

// Verification reports a bad key as an invalid signature, while key agreement and derivation
// report it as an invalid key. deriveChainKey gets the bad key once as link and once as parent, so
// both arguments are covered.
TEST_F(Ed25519Test, UndecodableKeyIsRefusedByEveryOperation) {
  Public_Key_t pub{};
  Private_Key_t priv{};
  createKeyPair(pub, priv);
  const uint8_t message[] = {1, 2, 3};
  Signature_t signature{};
  ed25519Sign(signature, message, sizeof(message), pub, priv);
  EXPECT_EQ(ed25519Verify(signature, message, sizeof(message), kUndecodableKey), CRYPTO_SIGNATURE_INVALID);

  Shared_Secret_t secret{};
  EXPECT_EQ(ed25519SharedSecret(secret, kUndecodableKey, priv), CRYPTO_INVALID_KEY);
  Public_Key_t derived{};
  EXPECT_EQ(deriveChainKey(derived, kUndecodableKey, message, sizeof(message), pub), CRYPTO_INVALID_KEY);
  EXPECT_EQ(deriveChainKey(derived, pub, message, sizeof(message), kUndecodableKey), CRYPTO_INVALID_KEY);
}

// Both sides reach the same point because a(bG) = b(aG). The secret is SHA-512 of the 32 encoded
// point bytes, so it is 64 bytes long.
TEST_F(Ed25519Test, KeyAgreementIsSymmetricAndHashesTheSharedPoint) {
  Public_Key_t pubA{}, pubB{};
  Private_Key_t privA{}, privB{};
  createKeyPair(pubA, privA);
  createKeyPair(pubB, privB);
  Shared_Secret_t ab{}, ba{};
  ASSERT_EQ(ed25519SharedSecret(ab, pubB, privA), CRYPTO_OK);
  ASSERT_EQ(ed25519SharedSecret(ba, pubA, privB), CRYPTO_OK);
  EXPECT_EQ(ab, ba);

  uint8_t point[32];
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(point, privA.data(), pubB.data()), 0);
  Shared_Secret_t expected{};
  crypto_hash_sha512(expected.data(), point, sizeof(point));
  EXPECT_EQ(ab, expected);
}

TEST_F(Ed25519Test, PublicKeyOfAScalarMatchesItsPairAndClampsFirst) {
  Public_Key_t pub{}, derived{};
  Private_Key_t priv{};
  createKeyPair(pub, priv);
  ed25519PublicKeyOf(derived, priv);
  EXPECT_EQ(derived, pub);

  // Any 32 bytes serve: clamped as the independent library clamps.
  Private_Key_t raw{};
  // Runs from 0xff down to 0xe0, so clamping changes both ends: byte 0 from 0xff to 0xf8 and byte
  // 31 from 0xe0 to 0x60. crypto_scalarmult_ed25519_base clamps its scalar too, so leaving the
  // clamp out of ed25519PublicKeyOf would give another point.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xff - i);
  ed25519PublicKeyOf(derived, raw);
  Public_Key_t expected{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base(expected.data(), raw.data()), 0);
  EXPECT_EQ(derived, expected);
}

// The step computes h * link + parent, where h is the clamped first half of SHA-512 over link and
// then the bytes. No private key takes part, so both land in the same unused variable.
TEST_F(Ed25519Test, ChainKeyStepMatchesIndependentArithmetic) {
  Public_Key_t link{}, parent{};
  Private_Key_t unused{};
  createKeyPair(link, unused);
  createKeyPair(parent, unused);
  const std::vector<uint8_t> bytes = fromHex("06000000010000000a");
  Public_Key_t derived{};
  ASSERT_EQ(deriveChainKey(derived, link, bytes.data(), bytes.size(), parent), CRYPTO_OK);

  uint8_t h[64];
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, link.data(), link.size());
  crypto_hash_sha512_update(&state, bytes.data(), bytes.size());
  crypto_hash_sha512_final(&state, h);
  // Clamped by hand, because the noclamp call below takes the scalar as it stands. It reads only
  // h[0] to h[31]; the upper half of the digest is dropped.
  h[0] &= 0xF8;
  h[31] = static_cast<uint8_t>((h[31] & 0x3F) | 0x40);
  uint8_t hP[32];
  Public_Key_t expected{};
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(hP, h, link.data()), 0);
  ASSERT_EQ(crypto_core_ed25519_add(expected.data(), hP, parent.data()), 0);
  EXPECT_EQ(derived, expected);
}

// Both keys start filled with 0xAA, so a partial or zeroing write on the failure path would show.
// TearDown takes the failing source out again before another test creates keys.
TEST_F(Ed25519Test, FailingRandomSourceWritesNoKey) {
  useFailingRandomSource();
  Public_Key_t pub;
  Private_Key_t priv;
  pub.fill(0xAA);
  priv.fill(0xAA);
  EXPECT_EQ(ed25519CreateKeyPair(pub, priv), CRYPTO_RNG_FAIL);
  for (uint8_t b : pub) EXPECT_EQ(b, 0xAA);
  for (uint8_t b : priv) EXPECT_EQ(b, 0xAA);
}

// Each thread has its own keys and messages, so what they share is the process context and the
// routine table. Failures are counted in an atomic and judged after the joins.
TEST_F(Ed25519Test, ThreadsSignAndVerifyAtTheSameTime) {
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 10; ++round) {
        Public_Key_t pub{};
        Private_Key_t priv{};
        if (ed25519CreateKeyPair(pub, priv) != CRYPTO_OK) ++failures;
        const uint8_t message[] = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
        Signature_t signature{};
        ed25519Sign(signature, message, sizeof(message), pub, priv);
        if (ed25519Verify(signature, message, sizeof(message), pub) != CRYPTO_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

using Ed25519DeathTest = Ed25519Test;

TEST_F(Ed25519DeathTest, UseWithoutTheStartStepEndsTheProcess) {
  // The top bits of S are clear, so verification is not refused early and goes on to need the
  // context.
  const Signature_t signature{};
  stopProcessCrypto();
  // The statement runs in a child process, so neither its exit nor the replaced log hook reaches
  // this one. The hook prints the line to stderr, because that is the stream EXPECT_EXIT matches
  // its pattern against.
  EXPECT_EXIT(
      {
        logCriticalHook = [](const std::string&, const std::string&, uint64_t, const std::string&,
                             const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
        ed25519Verify(signature, nullptr, 0, Public_Key_t{});
      },
      ::testing::ExitedWithCode(1), "Crypt.*Assertion .* failed at .*process crypto context");
  startProcessCrypto(Cryptlib());
}

}  // namespace
