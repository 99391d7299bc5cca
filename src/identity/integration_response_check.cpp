#include "identity/integration_response_check.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_data_checks.h"
#include "identity/mykorvalink_integration_common.pb.h"

namespace {

namespace integration_proto = com::korvalink::mykorvalink::proto::integration;

constexpr int64_t kTicksPerSecond = 10000000;
// The list may be up to 31 days old and less than one day early (the
// identity service's clock may run ahead of ours).
constexpr __int128 kOldestAge = 2678400 * static_cast<__int128>(kTicksPerSecond) - 1;
constexpr __int128 kFurthestAhead = 86400 * static_cast<__int128>(kTicksPerSecond) - 1;

bool insideWindow(uint64_t timestamp, int64_t now100ns) {
  // Exact arithmetic: a huge timestamp must not wrap round into the window.
  const __int128 age = static_cast<__int128>(now100ns) - static_cast<__int128>(timestamp) * kTicksPerSecond;
  return age >= -kFurthestAhead && age <= kOldestAge;
}

}  // namespace

ResultCode verifyIntegrationResponseList(std::string_view list, std::string_view identityId,
                                         const Revoke_List* identityList, int64_t now100ns) {
  if (list.size() > static_cast<size_t>(INT_MAX)) return ERROR_integration_is_invalid;
  integration_proto::IntegrationResponseList parsed;
  if (!parsed.ParseFromArray(list.data(), static_cast<int>(list.size()))) return ERROR_integration_is_invalid;
  if (!insideWindow(parsed.timestamp(), now100ns)) return ERROR_integration_is_invalid;
  // The chain check covers the trust root, the last link's type and validity
  // and every key of the chain against the identity list.
  const kl3cert::PublicKey key =
      checkMyklCertificate(parsed.signing_certificate(), identityList, now100ns / kTicksPerSecond);
  if (key.kind != kl3cert::kKeyKindEd25519) return ERROR_integration_is_invalid;
  if (parsed.signature().size() != ed25519::Signature_t().size()) return ERROR_integration_is_invalid;
  if (!isNativeBase64Text(identityId.data(), identityId.size())) return ERROR_integration_is_invalid;

  // The signature covers the server's own encoding of the data, not the
  // bytes received: fields this schema does not know never enter it.
  integration_proto::IntegrationResponseListData data = parsed.data();
  data.DiscardUnknownFields();
  std::string content;
  if (!data.SerializeToString(&content)) content.clear();
  const std::vector<uint8_t> id = nativeBase64DecodeBytes(identityId.data(), identityId.size());
  content.append(id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8) content.push_back(static_cast<char>(parsed.timestamp() >> shift));

  ed25519::Signature_t signature{};
  std::memcpy(signature.data(), parsed.signature().data(), signature.size());
  if (ed25519Verify(signature, reinterpret_cast<const uint8_t*>(content.data()), content.size(), key.key) !=
      CRYPTO_OK) {
    return ERROR_integration_is_invalid;
  }
  return ERROR_ok;
}
