#pragma once
// Signs revocation lists the way the identity service does: a test trust
// root with its secret, a chain of one link under it (type 1 with an
// address text by default) and the secret of the key derived for that link.
// Starts the process crypto for as long as it lives.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/crypt/tomcrypt_test_registry.h"
#include "crypto/certificate_chain.h"
#include "crypto/crypto_start.h"
#include "crypto/cryptlib.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"
#include "crypto/native_base64.h"
#include "identity/revocation_list.pb.h"
#include "support/certificate_link_secret.h"

namespace revocation_test {

struct SignedList {
  std::string body;
  std::string signature;    // base64
  std::string certificate;  // base64
};

struct LinkSpec {
  uint32_t type = 1;
  std::string address;  // type 1: the host pattern
  int64_t notBefore = 1700000000;
  int64_t notAfter = 2000000000;
};

// Holds one start of the process crypto (counted, so it nests with others).
struct ProcessCryptoStart {
  ProcessCryptoStart() {
    registerTomcryptForTests();
    startProcessCrypto(Cryptlib());
  }
  ~ProcessCryptoStart() { stopProcessCrypto(); }
  ProcessCryptoStart(const ProcessCryptoStart&) = delete;
  ProcessCryptoStart& operator=(const ProcessCryptoStart&) = delete;
};

class RevocationSigner {
 public:
  RevocationSigner() { ed25519CreateKeyPair(m_RootKey, m_RootSecret); }

  kl3cert::PublicKey root() const { return kl3cert::ed25519PublicKey(m_RootKey); }
  const ed25519::Public_Key_t& rootKey() const { return m_RootKey; }
  const ed25519::Private_Key_t& rootSecret() const { return m_RootSecret; }
  std::string rootBase64() const { return nativeBase64Encode(m_RootKey.data(), m_RootKey.size()); }

  // The body of a list holding `keys` (raw entries, any length).
  static std::string body(const std::vector<std::string>& keys) {
    com::korvalink::revocation_list::RevocationList list;
    for (const std::string& key : keys) list.add_list(key);
    return list.SerializeAsString();
  }
  // A random 32-byte key.
  static std::string randomKey() {
    ed25519::Public_Key_t key{};
    ed25519::Private_Key_t secret{};
    ed25519CreateKeyPair(key, secret);
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  }

  SignedList sign(const std::string& body, const LinkSpec& link) const {
    ed25519::Private_Key_t linkSecret{};
    ed25519::Public_Key_t linkKey{};
    ed25519CreateKeyPair(linkKey, linkSecret);
    std::vector<uint8_t> bytes{0};
    bytes.insert(bytes.end(), linkKey.begin(), linkKey.end());
    bytes.push_back(static_cast<uint8_t>(link.type));
    putU32(bytes, static_cast<uint32_t>(link.notBefore - kl3cert::kCertificateEpoch));
    putU32(bytes, static_cast<uint32_t>(link.notAfter - kl3cert::kCertificateEpoch));
    if (link.type == 1) {
      bytes.insert(bytes.end(), link.address.begin(), link.address.end());
      bytes.push_back(0);
    }
    std::vector<uint8_t> chain{1};
    chain.insert(chain.end(), bytes.begin(), bytes.end());

    const ed25519::Private_Key_t signerSecret =
        cert_test::chainLinkSecret(bytes.data(), bytes.size(), linkSecret, m_RootSecret);
    ed25519::Public_Key_t signerKey{};
    std::unique_ptr<kl3cert::CertificateChain> parsed;
    std::vector<kl3cert::PublicKey> keys;
    if (kl3cert::parseCertificateChain(parsed, root(), chain.data(), static_cast<uint32_t>(chain.size())) == 0 &&
        kl3cert::deriveCertificateChainKeys(*parsed, root(), keys) == 0 && !keys.empty())
      signerKey = keys.back().key;

    ed25519::Signature_t signature{};
    ed25519Sign(signature, reinterpret_cast<const uint8_t*>(body.data()), body.size(), signerKey, signerSecret);
    return {body, nativeBase64Encode(signature.data(), signature.size()),
            nativeBase64Encode(chain.data(), chain.size())};
  }

 private:
  static void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }

  ProcessCryptoStart m_Crypto;
  ed25519::Public_Key_t m_RootKey{};
  ed25519::Private_Key_t m_RootSecret{};
};

}  // namespace revocation_test
