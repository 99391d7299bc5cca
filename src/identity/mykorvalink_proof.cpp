/*
 * Reads the identity proof a client sends and decides whether its id may be used. Reading doesn't
 * judge: parameters that fail to decode become empty or zero and are left for verification to
 * refuse. Verification fetches this connection's key binding, then checks sizes, the age of the
 * revocation list, the certificate chain, revoked keys and finally two signatures. The first
 * failure logs its reason and ends with an empty string. The connection lock is held only for the
 * binding, which is copied out.
 */
#include "identity/mykorvalink_proof.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "common/connection/connection.h"
#include "common/encryption/connection_crypto.h"
#include "common/packet/packet_types.h"
#include "common/text/number_conversions.h"
#include "common/text/parameter_parser.h"
#include "crypto/certificate_chain.h"
#include "crypto/certificate_root_key.h"
#include "crypto/native_base64.h"
#include "identity/revoke_list.h"
#include "log/log.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";
constexpr size_t kIdSize = 33;
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kLabelSize = 13;
constexpr const char* kDefaultLabel = "kl3 identity!";
static_assert(std::char_traits<char>::length(kDefaultLabel) == kLabelSize);

std::vector<uint8_t> decodeParameter(ParameterParser& command, const char* name) {
  const std::string text = command.getStringOnce(name);
  try {
    return nativeBase64DecodeBytes(text.data(), text.size());
  } catch (const std::exception&) {
    // No bytes is enough to signal the failure: the size check in verifyMyKorvalinkIdProof refuses
    // an empty id, key or signature.
    return {};
  }
}

// Measures the age of the revocation list, which must not jump when the system time is set.
// Certificate validity is in calendar time and uses systemSeconds instead.
int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Logs and returns the empty result in one step, so that each check can end with a single return.
std::string reject(const std::string& reason, uint64_t serverId) {
  logMessage(reason, LOG_INFO, kLogChannel, serverId);
  return {};
}

// Copies a full key without looking at the size of `bytes`; the caller must have checked it first.
kl3cert::PublicKey ed25519Key(const std::vector<uint8_t>& bytes) {
  kl3cert::Public_Key_t key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return kl3cert::ed25519PublicKey(key);
}

// Like ed25519Key, relies on the caller having checked the length, here 64 bytes for the
// signature.
bool signatureHolds(const std::vector<uint8_t>& signature, const std::vector<uint8_t>& message,
                    const kl3cert::Public_Key_t& key) {
  ed25519::Signature_t bytes{};
  std::memcpy(bytes.data(), signature.data(), bytes.size());
  return ed25519Verify(bytes, message.data(), message.size(), key) == CRYPTO_OK;
}

}  // namespace

MyKorvalinkIdProof readMyKorvalinkIdProof(ParameterParser& command) {
  MyKorvalinkIdProof proof;
  proof.id = decodeParameter(command, "myKorvalinkId");
  const std::string acTime = command.getStringOnce("acTime");
  std::error_code ec;
  const uint64_t value = strings::to_uint64(acTime.data(), acTime.size(), ec);
  proof.acTime = ec ? 0 : value;
  proof.userPublicKey = decodeParameter(command, "userPubKey");
  proof.authSignature = decodeParameter(command, "authSign");
  proof.publicSignature = decodeParameter(command, "pubSign");
  proof.certificateChain = decodeParameter(command, "pubSignCert");
  return proof;
}

const std::string& identityProofLabel() {
  // The environment is read once, on the first call; the initialization is thread-safe, and later
  // changes of the variable have no effect.
  static const std::string label = [] {
    const char* text = std::getenv("KL3_IDENTITY_PROOF_LABEL");
    // Unset and empty both mean the default, without a log line; only a value of the wrong length
    // is reported.
    if (text == nullptr || *text == 0) return std::string(kDefaultLabel);
    if (std::strlen(text) != kLabelSize) {
      logMessage("KL3_IDENTITY_PROOF_LABEL is not 13 bytes long; the default label is used", LOG_ERROR, kLogChannel, 0);
      return std::string(kDefaultLabel);
    }
    return std::string(text);
  }();
  return label;
}

std::string verifyMyKorvalinkIdProof(const MyKorvalinkIdProof& proof, const RevocationLists* lists,
                                     Connection& connection, uint64_t serverId, const IdentityProofClocks& clocks) {
  // The value the user key signs: key and nonce of the first server command.
  PacketKeyNonce binding;
  {
    ConnectionLock guard(connection);
    // The order matters: `binding.state` means something only once getPacketKeyNonce has
    // succeeded.
    if (!connection.isCryptoInitComplete() ||
        !connection.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, INIT1, 0, binding) ||
        binding.state != PacketKeyNonce::DERIVED) {
      return reject("failed to get key from client connection encryption", serverId);
    }
  }
  // These sizes are what make the fixed-size copies in ed25519Key and signatureHolds valid, so
  // this check has to stay ahead of them.
  if (proof.id.size() != kIdSize || proof.userPublicKey.size() != kKeySize ||
      proof.authSignature.size() != kSignatureSize || proof.publicSignature.size() != kSignatureSize) {
    return reject("rejecting mykorvalinkid: data is invalid", serverId);
  }
  const int64_t monotonicNow = clocks.monotonicSeconds ? clocks.monotonicSeconds() : steadySeconds();
  const int64_t listTime = lists != nullptr ? lists->identities.lastSuccess() : 0;
  // Zero needs its own test: while the monotonic clock is still below the maximum age, the sum
  // alone would not count it as old. With a success at second 1000, the list is accepted up to and
  // including second 2679400. Past this check `lists` is not null.
  if (listTime == 0 || listTime + kRevocationListMaxAgeSeconds < monotonicNow) {
    return reject("rejecting mykorvalinkid: revoke list out of date", serverId);
  }
  const Revoke_List& revoked = lists->identities;

  const kl3cert::PublicKey& root = kl3cert::rootPublicKey();
  std::unique_ptr<kl3cert::CertificateChain> chain;
  if (const int32_t status = kl3cert::parseCertificateChain(chain, root, proof.certificateChain.data(),
                                                            static_cast<uint32_t>(proof.certificateChain.size()));
      status != CRYPTO_OK) {
    return reject(std::string("rejecting mykorvalinkid: certificate error ") + kl3cert::certErrorName(status),
                  serverId);
  }
  std::vector<kl3cert::PublicKey> chainKeys;
  if (const int32_t status = kl3cert::deriveCertificateChainKeys(*chain, root, chainKeys); status != CRYPTO_OK) {
    return reject(std::string("rejecting mykorvalinkid: failed to get pub keys from certificate ") +
                      kl3cert::certErrorName(status),
                  serverId);
  }
  if (!revoked.getRevoked(chainKeys).empty()) {
    return reject("rejecting mykorvalinkid: certificate public key revoked", serverId);
  }
  // Needed before `count - 1` is used as an index and before chainKeys.back() is read further
  // down.
  if (chain->count == 0) return reject("rejecting mykorvalinkid: certificate chain is empty", serverId);
  const kl3cert::Certificate& last = chain->certificates[chain->count - 1];
  const int64_t wallNow = clocks.wallSeconds ? clocks.wallSeconds() : systemSeconds();
  if (!(last.notBefore <= wallNow && wallNow < last.notAfter)) {
    return reject("rejecting mykorvalinkid: certificate expired", serverId);
  }
  const kl3cert::PublicKey userKey = ed25519Key(proof.userPublicKey);
  // The user key is not a link of the chain, so the lookup of the chain keys doesn't cover it.
  if (revoked.isRevoked(userKey)) return reject("rejecting mykorvalinkid: user public key revoked", serverId);

  // The client signs the binding bytes followed by the 13 label bytes. The label is not part of
  // the proof, so a client using a different one fails here.
  std::vector<uint8_t> signedBinding(binding.bytes.begin(), binding.bytes.end());
  const std::string& label = identityProofLabel();
  signedBinding.insert(signedBinding.end(), label.begin(), label.end());
  if (!signatureHolds(proof.authSignature, signedBinding, userKey.key)) {
    return reject("rejecting mykorvalinkid: invalid signature", serverId);
  }

  // The key of the last certificate signed the identity; the chain is not
  // empty here, and deriving its keys again would give the same list.
  std::vector<uint8_t> signedIdentity(proof.userPublicKey);
  // Least significant byte first, unlike the timestamps of badges and avatars: 258 becomes 0x02,
  // 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) signedIdentity.push_back(static_cast<uint8_t>(proof.acTime >> (8 * i)));
  // The signed message is 32 key bytes, 8 time bytes and 33 id bytes, 73 in all. Having the user
  // key in it ties the id to the key that signed the binding.
  signedIdentity.insert(signedIdentity.end(), proof.id.begin(), proof.id.end());
  if (!signatureHolds(proof.publicSignature, signedIdentity, chainKeys.back().key)) {
    return reject("rejecting mykorvalinkid: invalid public signature", serverId);
  }
  return nativeBase64Encode(proof.id.data(), proof.id.size());
}
