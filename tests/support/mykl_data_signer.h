#pragma once
// Signs identity data the way the identity service does: a test trust root
// with its secret, certificate chains of any link types and times under it
// (with the secret of every derived key), and signed badges and avatar sets
// over an identity id. Needs the process crypto started; installs its root
// while it lives.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/certificate_chain.h"
#include "crypto/certificate_root_key.h"
#include "crypto/cryptlib.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_avatar_common.pb.h"
#include "identity/mykorvalink_user.pb.h"
#include "support/certificate_link_secret.h"

namespace identity_test {

namespace avatar_proto = com::korvalink::mykorvalink::proto;
namespace user_proto = com::korvalink::mykorvalink::proto::user;

struct LinkSpec {
  uint32_t type = 6;
  int64_t notBefore = 1700000000;  // Unix seconds
  int64_t notAfter = 2100000000;   // exclusive
};

// A chain's bytes, the key derived for each link and the secret of the last.
struct SignedChain {
  std::string bytes;
  std::vector<kl3cert::PublicKey> keys;
  ed25519::Public_Key_t signerKey{};
  ed25519::Private_Key_t signerSecret{};

  kl3cert::PublicKey signer() const { return kl3cert::ed25519PublicKey(signerKey); }

  std::string sign(const std::string& content) const {
    ed25519::Signature_t signature{};
    ed25519Sign(signature, reinterpret_cast<const uint8_t*>(content.data()), content.size(), signerKey, signerSecret);
    return std::string(signature.begin(), signature.end());
  }
};

inline std::string bigEndian8(uint64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  return out;
}

// The 16 bytes a UUID text writes (no checks: test data only).
inline std::string uuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

class MyklSigner {
 public:
  MyklSigner() {
    ed25519CreateKeyPair(m_RootKey, m_RootSecret);
    kl3cert::setRootPublicKey(m_RootKey);
  }
  // Under a root someone else holds too.
  MyklSigner(const ed25519::Public_Key_t& rootKey, const ed25519::Private_Key_t& rootSecret)
      : m_RootKey(rootKey), m_RootSecret(rootSecret) {
    kl3cert::setRootPublicKey(m_RootKey);
  }
  ~MyklSigner() { kl3cert::setRootPublicKey(kl3cert::kDefaultRootPublicKey); }
  MyklSigner(const MyklSigner&) = delete;
  MyklSigner& operator=(const MyklSigner&) = delete;

  // The root as the server's KL3_CERTIFICATE_ROOT_KEY setting takes it.
  std::string rootKeyBase64() const { return nativeBase64Encode(m_RootKey.data(), m_RootKey.size()); }

  // A chain of `links` under the root; every link but the last is a type-0
  // link that allows children of any type below 8.
  SignedChain chain(const std::vector<LinkSpec>& links) const {
    SignedChain out;
    out.bytes.push_back(static_cast<char>(kl3cert::kChainVersion));
    ed25519::Public_Key_t parentKey = m_RootKey;
    ed25519::Private_Key_t parentSecret = m_RootSecret;
    for (const LinkSpec& spec : links) {
      ed25519::Private_Key_t linkSecret{};
      ed25519::Public_Key_t linkKey{};
      ed25519CreateKeyPair(linkKey, linkSecret);
      std::string link(1, '\0');
      link.append(reinterpret_cast<const char*>(linkKey.data()), linkKey.size());
      link.push_back(static_cast<char>(spec.type));
      putU32(link, static_cast<uint32_t>(spec.notBefore - kl3cert::kCertificateEpoch));
      putU32(link, static_cast<uint32_t>(spec.notAfter - kl3cert::kCertificateEpoch));
      if (spec.type == 0) {
        putU32(link, 0xFF);
        link += "issuer";
        link.push_back('\0');
      } else if (spec.type == 1 || spec.type == 3) {
        link += "example.test";
        link.push_back('\0');
      }
      out.bytes += link;
      parentSecret = cert_test::chainLinkSecret(link.data(), link.size(), linkSecret, parentSecret);
    }
    std::unique_ptr<kl3cert::CertificateChain> parsed;
    if (kl3cert::parseCertificateChain(parsed, kl3cert::rootPublicKey(),
                                       reinterpret_cast<const uint8_t*>(out.bytes.data()),
                                       static_cast<uint32_t>(out.bytes.size())) == CRYPTO_OK) {
      kl3cert::deriveCertificateChainKeys(*parsed, kl3cert::rootPublicKey(), out.keys);
    }
    if (!out.keys.empty()) parentKey = out.keys.back().key;
    out.signerKey = parentKey;
    out.signerSecret = parentSecret;
    return out;
  }

  // One badge signed over uuid bytes, time stamp and identity id.
  static user_proto::SignedUserBadge badge(const SignedChain& chain, const std::string& uuid, uint64_t timestamp,
                                           const std::string& identityId) {
    user_proto::SignedUserBadge badge;
    badge.mutable_badge()->set_uuid(uuid);
    badge.mutable_badge()->set_received(1);
    badge.set_sign_timestamp(timestamp);
    badge.set_sign(chain.sign(uuidBytes(uuid) + bigEndian8(timestamp) + identityId));
    return badge;
  }

  static std::string badgeList(const std::vector<user_proto::SignedUserBadge>& badges) {
    user_proto::UserBadgesSignedList list;
    for (const auto& badge : badges) *list.add_badges() = badge;
    return list.SerializeAsString();
  }

  // An avatar set of (state, name) entries signed over the encoding of its
  // entries, the identity id and the time stamp.
  static avatar_proto::AvatarData avatar(const SignedChain& chain,
                                         const std::vector<std::pair<int, std::string>>& entries, uint64_t timestamp,
                                         const std::string& identityId) {
    avatar_proto::AvatarData data;
    for (const auto& [state, name] : entries) {
      auto* entry = data.mutable_info()->add_map();
      entry->set_state(static_cast<avatar_proto::AvatarState>(state));
      entry->set_name(name);
    }
    data.set_timestamp(timestamp);
    data.set_sign(chain.sign(data.info().SerializeAsString() + identityId + bigEndian8(timestamp)));
    return data;
  }

 private:
  static void putU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }

  ed25519::Public_Key_t m_RootKey{};
  ed25519::Private_Key_t m_RootSecret{};
};

}  // namespace identity_test
