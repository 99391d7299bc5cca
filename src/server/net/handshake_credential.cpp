/*
 * Builds the credential a virtual server presents in its handshake: create() takes or generates a
 * key pair, hashes the raw public point, signs the digest with the server's ECC key and keeps
 * point and signature as base64. It returns the object only once each step has succeeded, so no
 * caller gets a half-filled one.
 */
#include "server/net/handshake_credential.h"

#include <tomcrypt.h>

#include <cstring>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "crypto/hasher.h"

std::array<uint8_t, 32> hashClientEkProof(const Cryptlib& cryptoContext, const uint8_t* bytes, size_t length) {
  Sha<256> hasher(cryptoContext);
  hasher.update(bytes, length);
  return hasher.finishArray();
}

std::optional<ed25519::Private_Key_t> HandshakeCredential::decodeScalar(const std::string& text) {
  // Larger than a scalar, so a text holding 40 bytes, say, fits here and is then refused by its
  // length.
  uint8_t decoded[64];
  int error = 0;
  const size_t length = cryptBase64Decode(text.data(), text.size(), decoded, sizeof decoded, &error);
  std::optional<ed25519::Private_Key_t> scalar;
  if (error == 0 && length == 32) {
    scalar.emplace();
    std::memcpy(scalar->data(), decoded, scalar->size());
  }
  // Runs for refused text too, which may have left key bytes on the stack; a plain memset before
  // the return could be optimised away.
  explicit_bzero(decoded, sizeof decoded);
  return scalar;
}

std::shared_ptr<const HandshakeCredential> HandshakeCredential::create(KeyManager& serverKeys, RandomNumber& random,
                                                                       const Cryptlib& cryptoContext,
                                                                       const ed25519::Private_Key_t* scalar) {
  std::shared_ptr<HandshakeCredential> credential(new HandshakeCredential);
  if (scalar != nullptr) {
    credential->m_PrivateScalar = *scalar;
    ed25519PublicKeyOf(credential->m_PublicPoint, credential->m_PrivateScalar);
  } else if (ed25519CreateKeyPair(credential->m_PublicPoint, credential->m_PrivateScalar) != 0) {
    return nullptr;
  }
  credential->m_PublicPointText = cryptBase64Encode(credential->m_PublicPoint.data(), credential->m_PublicPoint.size());

  std::array<uint8_t, 32> digest;
  try {
    digest = hashClientEkProof(cryptoContext, credential->m_PublicPoint.data(), credential->m_PublicPoint.size());
  } catch (const std::exception&) {
    return nullptr;
  }
  uint8_t signature[256];
  // Passed in as the room available and set to the bytes written; a DER signature varies in
  // length, so only that many are encoded.
  unsigned long signatureLength = sizeof signature;
  if (ecc_sign_hash(digest.data(), digest.size(), signature, &signatureLength, random.state(),
                    RandomNumber::prngIndex(), serverKeys.key()) != CRYPT_OK) {
    return nullptr;
  }
  credential->m_ProofText = cryptBase64Encode(signature, signatureLength);
  return credential;
}
