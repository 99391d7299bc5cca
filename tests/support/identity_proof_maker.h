#pragma once
// Makes identity proofs the way a client holding a certificate does: a test
// trust root with its secret, one certificate link under it, the secret of
// the key derived for that link, and a user key pair. Needs the process
// crypto started; installs the test root while it lives.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "crypto/certificate_chain.h"
#include "crypto/certificate_root_key.h"
#include "crypto/cryptlib.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_proof.h"
#include "support/certificate_link_secret.h"

namespace identity_test {

using Bytes = std::vector<uint8_t>;
using Binding = std::array<uint8_t, 32>;

class ProofMaker {
 public:
  // Unix seconds the certificate is valid from and until (exclusive).
  static constexpr int64_t kNotBefore = 1700000000;
  static constexpr int64_t kNotAfter = 2100000000;

  ProofMaker() {
    ed25519CreateKeyPair(m_RootKey, m_RootSecret);
    makeChain();
  }
  // Under a root someone else holds too (e.g. the signer of revocation lists
  // a server is given).
  ProofMaker(const ed25519::Public_Key_t& rootKey, const ed25519::Private_Key_t& rootSecret)
      : m_RootKey(rootKey), m_RootSecret(rootSecret) {
    makeChain();
  }
  ~ProofMaker() { kl3cert::setRootPublicKey(kl3cert::kDefaultRootPublicKey); }
  ProofMaker(const ProofMaker&) = delete;
  ProofMaker& operator=(const ProofMaker&) = delete;

  // The root as the server's KL3_CERTIFICATE_ROOT_KEY setting takes it.
  std::string rootKeyBase64() const { return nativeBase64Encode(m_RootKey.data(), m_RootKey.size()); }

 private:
  void makeChain() {
    kl3cert::setRootPublicKey(m_RootKey);
    ed25519::Private_Key_t linkSecret{};
    ed25519::Public_Key_t linkKey{};
    ed25519CreateKeyPair(linkKey, linkSecret);
    // Version 1, one type-6 link: kind, key, type, not-before, not-after.
    Bytes link{0};
    link.insert(link.end(), linkKey.begin(), linkKey.end());
    link.push_back(6);
    putU32(link, static_cast<uint32_t>(kNotBefore - kl3cert::kCertificateEpoch));
    putU32(link, static_cast<uint32_t>(kNotAfter - kl3cert::kCertificateEpoch));
    chain = {1};
    chain.insert(chain.end(), link.begin(), link.end());
    m_SignerSecret = cert_test::chainLinkSecret(link.data(), link.size(), linkSecret, m_RootSecret);
    // Its public key as the chain derives it (the scalar is not clamped).
    std::unique_ptr<kl3cert::CertificateChain> parsed;
    std::vector<kl3cert::PublicKey> keys;
    if (kl3cert::parseCertificateChain(parsed, kl3cert::rootPublicKey(), chain.data(),
                                       static_cast<uint32_t>(chain.size())) == CRYPTO_OK &&
        kl3cert::deriveCertificateChainKeys(*parsed, kl3cert::rootPublicKey(), keys) == CRYPTO_OK && !keys.empty()) {
      m_SignerKey = keys.back().key;
    }
    ed25519CreateKeyPair(userKey, m_UserSecret);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  }

 public:
  // The key the chain derives for its link (what a revocation names).
  kl3cert::PublicKey signerKey() const { return kl3cert::ed25519PublicKey(m_SignerKey); }
  kl3cert::PublicKey userPublicKey() const { return kl3cert::ed25519PublicKey(userKey); }

  // A proof bound to a connection whose first server command key and nonce
  // are `binding`.
  MyKorvalinkIdProof proof(const Binding& binding) const {
    MyKorvalinkIdProof p;
    p.id.assign(id.begin(), id.end());
    p.acTime = acTime;
    p.userPublicKey.assign(userKey.begin(), userKey.end());
    Bytes bound(binding.begin(), binding.end());
    const std::string& label = identityProofLabel();
    bound.insert(bound.end(), label.begin(), label.end());
    p.authSignature = sign(bound, userKey, m_UserSecret);
    Bytes vouched(userKey.begin(), userKey.end());
    for (int i = 0; i < 8; ++i) vouched.push_back(static_cast<uint8_t>(acTime >> (8 * i)));
    vouched.insert(vouched.end(), id.begin(), id.end());
    p.publicSignature = sign(vouched, m_SignerKey, m_SignerSecret);
    p.certificateChain = chain;
    return p;
  }

  // The proof as clientinit parameters.
  static std::string parameters(const MyKorvalinkIdProof& p) {
    auto text = [](const Bytes& b) { return escapeCommandString(nativeBase64Encode(b.data(), b.size())); };
    return "myKorvalinkId=" + text(p.id) + " acTime=" + std::to_string(p.acTime) +
           " userPubKey=" + text(p.userPublicKey) + " authSign=" + text(p.authSignature) +
           " pubSign=" + text(p.publicSignature) + " pubSignCert=" + text(p.certificateChain);
  }

  std::array<uint8_t, 33> id{};
  uint64_t acTime = 1750000000;
  ed25519::Public_Key_t userKey{};
  Bytes chain;

 private:
  static void putU32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  static Bytes sign(const Bytes& message, const ed25519::Public_Key_t& key, const ed25519::Private_Key_t& secret) {
    ed25519::Signature_t signature{};
    ed25519Sign(signature, message.data(), message.size(), key, secret);
    return Bytes(signature.begin(), signature.end());
  }

  ed25519::Public_Key_t m_RootKey{};
  ed25519::Private_Key_t m_RootSecret{};
  ed25519::Public_Key_t m_SignerKey{};
  ed25519::Private_Key_t m_SignerSecret{};
  ed25519::Private_Key_t m_UserSecret{};
};

}  // namespace identity_test
