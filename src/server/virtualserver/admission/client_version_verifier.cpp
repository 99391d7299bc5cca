/*
 * Decides whether a connecting client's platform and version text was signed with the version key.
 * The cheap tests come first: the signature must decode to 64 bytes, the joined text must fit the
 * size limit, and a text already in the accepted set passes at once. Only a new text costs a
 * signature check, whose outcome goes into the accepted set or the failure counter. The
 * process-wide instance is built on first use from the configured key and can be replaced as a
 * whole.
 */
#include "server/virtualserver/admission/client_version_verifier.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/murmur_hash3.h"
#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/host/public_key_setting.h"

namespace {
constexpr size_t kInitialBuckets = 8;
constexpr size_t kSignatureSize = 64;

// The key a deployment (or a test run) configures: base64 of the 32 public
// key bytes in KL3_CLIENT_VERSION_KEY; the team default otherwise.
ed25519::Public_Key_t configuredVersionKey() {
  return publicKeySetting("KL3_CLIENT_VERSION_KEY", "VirtualServerBase", "the default version key is used")
      .value_or(ClientVersionVerifier::kDefaultVersionKey);
}

std::unique_ptr<ClientVersionVerifier>& processInstance() {
  static std::unique_ptr<ClientVersionVerifier> instance =
      std::make_unique<ClientVersionVerifier>(configuredVersionKey());
  return instance;
}
}  // namespace

const ed25519::Public_Key_t ClientVersionVerifier::kDefaultVersionKey = {
    0x3a, 0x91, 0x5c, 0x07, 0xd2, 0x6e, 0x48, 0xb1, 0x0f, 0x73, 0xe4, 0x29, 0x8d, 0x55, 0xc6, 0x1b,
    0x9e, 0x42, 0x07, 0xfa, 0x63, 0xb8, 0x2d, 0x90, 0x17, 0xcc, 0x5e, 0x84, 0x31, 0xa6, 0x7d, 0x12};

ClientVersionVerifier::ClientVersionVerifier(const ed25519::Public_Key_t& versionKey)
    : m_Accepted(kInitialBuckets), m_VersionKey(versionKey) {}

size_t ClientVersionVerifier::MurmurHash::operator()(const std::string& text) const {
  uint32_t hash = 0;
  // verify() refuses texts over 100 bytes before it touches the set, so the cast to a 32-bit
  // length loses nothing.
  murmurHash3(text.data(), static_cast<int32_t>(text.size()), &hash);
  return hash;
}

ResultCode ClientVersionVerifier::verify(std::string_view platform, std::string_view version,
                                         std::string_view signatureText) {
  ed25519::Signature_t signature{};
  int decodeError = 0;
  // One spare byte so a longer signature shows as one rather than fitting.
  unsigned char buffer[kSignatureSize + 1];
  const size_t decoded =
      cryptBase64Decode(signatureText.data(), signatureText.size(), buffer, sizeof buffer, &decodeError);
  if (decodeError != 0 || decoded != kSignatureSize) return ERROR_undefined_error;
  std::copy(buffer, buffer + kSignatureSize, signature.begin());

  std::string text;
  text.reserve(platform.size() + version.size());
  text.append(platform).append(version);
  if (text.size() > kMaxSignedTextSize) return ERROR_client_is_modified;
  {
    std::shared_lock lock(m_Lock);
    // Comes before the failure limit, so known versions keep passing while new ones are turned
    // away.
    if (m_Accepted.count(text) != 0) return ERROR_ok;
  }
  if (m_Failures.load() >= kMaxFailures) return ERROR_can_not_verify_client_at_this_moment;
  if (ed25519Verify(signature, reinterpret_cast<const uint8_t*>(text.data()), text.size(), m_VersionKey) != 0) {
    ++m_Failures;
    return ERROR_client_is_modified;
  }
  // Two threads may have checked the same new text at once; the second insert changes nothing.
  std::unique_lock lock(m_Lock);
  m_Accepted.insert(std::move(text));
  return ERROR_ok;
}

ClientVersionVerifier& ClientVersionVerifier::processDefault() { return *processInstance(); }

// Destroys the previous verifier with its accepted texts and failure count, so no reference from
// processDefault() may be held across this call.
void ClientVersionVerifier::setProcessVersionKey(const ed25519::Public_Key_t& versionKey) {
  processInstance() = std::make_unique<ClientVersionVerifier>(versionKey);
}
