#pragma once
// Client and server identities: NIST P-256 key pairs (libtomcrypt's set
// "ECC-256"). An identity is known by its public key text, the base64 of the
// library's DER export (SEQUENCE of a one-bit BIT STRING: 0 public / 1
// private, INTEGER key size 32, INTEGER x, INTEGER y and, in the private
// export, INTEGER k), and by its unique id, the base64 of SHA-1 of that text.
//
// Threads: a KeyManager is written only while it is built; afterwards any
// thread may read its texts.

#include <tomcrypt.h>

#include <memory>
#include <string>
#include <string_view>

class RandomNumber;

// A new P-256 key pair drawn from the generator's yarrow state; a library
// failure is a CRITICAL log line ("Received Error (6)" on "PktReader").
void makeIdentityKey(RandomNumber& random, ecc_key* key);

class KeyManager {
 public:
  // A new identity.
  explicit KeyManager(RandomNumber& random);
  // A stored identity from its private key text; nullptr with *error =
  // ERROR_invalid_parameter when the text does not decode or import.
  static std::unique_ptr<KeyManager> fromPrivateKeyText(std::string_view privateKeyText, unsigned int* error);
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  const std::string& publicKeyText() const { return m_PublicKeyText; }
  const std::string& privateKeyText() const { return m_PrivateKeyText; }
  ecc_key* key() { return &m_Key; }

 private:
  KeyManager() = default;
  // Encoding failures are CRITICAL on "KeyManager" ("Received Error (4)" / "(5)").
  void exportPublicKey();
  void exportPrivateKey();

  ecc_key m_Key{};
  std::string m_PublicKeyText;
  std::string m_PrivateKeyText;
};
