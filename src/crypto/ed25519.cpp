/*
 * Builds key creation, signing, verification, key agreement and chain derivation from three
 * layers: SHA-512 on the process context, scalar arithmetic mod L, and curve points. Hash output
 * becomes a scalar by clamping or by scReduce, the scalar multiplies a point, and the point is
 * encoded to 32 bytes. Private scalars live in local copies that are wiped after use.
 */
#include "crypto/ed25519.h"

#include <cstring>
#include <optional>

#include "crypto/cryptlib.h"
#include "crypto/ed25519_group.h"
#include "crypto/ed25519_routines.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"
#include "log/log.h"

using namespace ed25519;

namespace {

// A SHA-512 on the published context; ends the process when the crypto start
// step has not run (or the stop has cleared it).
Sha<512> processSha512() {
  // Checked before the context, so that missing routines are caught here and not in the middle of
  // the arithmetic.
  requireRoutines();
  const std::optional<Cryptlib> lib = processCryptlib();
  KL3_ASSERT(lib.has_value(), "Crypt", "Ed25519 used without the process crypto context");
  return Sha<512>(*lib);
}

// Clears the low three bits, making the scalar a multiple of 8, clears bit 255 and sets bit 254. A
// last byte of 0xFF becomes 0x7F, and one of 0x00 becomes 0x40.
void clamp(uint8_t a[32]) {
  a[0] &= 0xF8;
  a[31] &= 0x3F;
  a[31] |= 0x40;
}

// explicit_bzero is not optimised away, as a memset on a buffer about to go out of scope may be.
void wipe(void* data, size_t length) { explicit_bzero(data, length); }

}  // namespace

int32_t ed25519CreateKeyPair(Public_Key_t& publicKey, Private_Key_t& privateKey) {
  Sha<512> sha = processSha512();
  uint8_t seed[32];
  const int rc = requireRoutines().randomBytes(seed);
  if (rc != 0) {
    wipe(seed, sizeof(seed));
    return rc;
  }
  uint8_t h[64];
  sha.update(seed, sizeof(seed));
  sha.finish(h);
  wipe(seed, sizeof(seed));
  // Only the first 32 bytes of the hash become the key; the upper half is dropped, since signing
  // derives its nonce from the scalar.
  clamp(h);
  GeP3 A;
  geScalarMultBase(A, h);
  geP3ToBytes(publicKey.data(), A);
  std::memcpy(privateKey.data(), h, 32);
  wipe(h, sizeof(h));
  return CRYPTO_OK;
}

void ed25519PublicKeyOf(Public_Key_t& publicKey, const Private_Key_t& privateKey) {
  requireRoutines();
  uint8_t a[32];
  std::memcpy(a, privateKey.data(), sizeof(a));
  clamp(a);
  GeP3 A;
  geScalarMultBase(A, a);
  wipe(a, sizeof(a));
  geP3ToBytes(publicKey.data(), A);
}

// The message is hashed twice, the second time after the first half of the signature was written,
// so the two buffers must not overlap. publicKey is hashed as given and has to belong to
// privateKey.
void ed25519Sign(Signature_t& signature, const uint8_t* message, size_t length, const Public_Key_t& publicKey,
                 const Private_Key_t& privateKey) {
  Sha<512> sha = processSha512();
  uint8_t digest[64];
  uint8_t r[32];
  sha.update(privateKey.data(), privateKey.size());
  sha.update(message, length);
  sha.finish(digest);
  scReduce(r, digest);

  GeP3 R;
  geScalarMultBase(R, r);
  geP3ToBytes(signature.data(), R);

  uint8_t k[32];
  sha.reset();
  sha.update(signature.data(), 32);
  sha.update(publicKey.data(), publicKey.size());
  sha.update(message, length);
  sha.finish(digest);
  scReduce(k, digest);
  // The second half is S = k * a + r mod L, which lets a verifier recover R as S * B - k * A.
  scMulAdd(signature.data() + 32, k, privateKey.data(), r);
  wipe(r, sizeof(r));
  wipe(digest, sizeof(digest));
}

int32_t ed25519Verify(const Signature_t& signature, const uint8_t* message, size_t length,
                      const Public_Key_t& publicKey) {
  if (signature[63] & 0xE0) return CRYPTO_SIGNATURE_INVALID;
  Sha<512> sha = processSha512();
  GeP3 minusA;
  // Decoding the negated key turns the subtraction in S * B - k * A into the sum that the double
  // multiplication computes.
  if (!geFromBytes(minusA, publicKey.data(), true)) return CRYPTO_SIGNATURE_INVALID;

  uint8_t digest[64];
  uint8_t k[32];
  sha.update(signature.data(), 32);
  sha.update(publicKey.data(), publicKey.size());
  sha.update(message, length);
  sha.finish(digest);
  scReduce(k, digest);

  GeP2 R;
  geDoubleScalarMultVartime(R, k, minusA, signature.data() + 32);
  uint8_t check[32];
  geToBytes(check, R);
  uint8_t diff = 0;
  // Compares encodings, so the signature's R is never decoded; diff collects differing bits from
  // all 32 bytes without an early exit.
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(check[i] ^ signature[i]);
  return diff == 0 ? CRYPTO_OK : CRYPTO_SIGNATURE_INVALID;
}

int32_t ed25519SharedSecret(Shared_Secret_t& secret, const Public_Key_t& peerKey, const Private_Key_t& privateKey) {
  Sha<512> sha = processSha512();
  uint8_t a[32];
  std::memcpy(a, privateKey.data(), sizeof(a));
  clamp(a);
  GeP3 P;
  if (!geFromBytes(P, peerKey.data(), false)) {
    wipe(a, sizeof(a));
    return CRYPTO_INVALID_KEY;
  }
  GeP3 Q;
  // RunAll walks all 256 digit positions, so the number of doublings does not depend on the
  // private scalar.
  geScalarMultVartime(Q, a, P, LeadingDigits::RunAll);
  wipe(a, sizeof(a));
  uint8_t encoded[32];
  geP3ToBytes(encoded, Q);
  sha.update(encoded, sizeof(encoded));
  sha.finish(secret.data());
  wipe(encoded, sizeof(encoded));
  return CRYPTO_OK;
}

int32_t deriveChainKey(Public_Key_t& out, const Public_Key_t& linkKey, const uint8_t* bytes, size_t length,
                       const Public_Key_t& parentKey) {
  Sha<512> sha = processSha512();
  uint8_t h[64];
  sha.update(linkKey.data(), linkKey.size());
  sha.update(bytes, length);
  sha.finish(h);
  clamp(h);
  GeP3 P, K;
  // Both keys are decoded before out is written, so a failure leaves out untouched and out may be
  // the same object as either key.
  if (!geFromBytes(P, linkKey.data(), false) || !geFromBytes(K, parentKey.data(), false)) {
    return CRYPTO_INVALID_KEY;
  }
  GeP3 hP, sum;
  geScalarMultVartime(hP, h, P, LeadingDigits::SkipZeros);
  geAddPoints(sum, hP, K);
  geP3ToBytes(out.data(), sum);
  return CRYPTO_OK;
}
