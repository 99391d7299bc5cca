// The check of an integration response list a client presents: the input is
// the list's bytes. Whatever they hold, the answer is 0 or 4609, and a list
// that holds now no longer holds 32 days later. The seeds are signed under
// the fixed test root below for the identity id 0x20..0x40 at 1750000000.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ids/error_codes.h"
#include "crypto/certificate_root_key.h"
#include "crypto/crypto_start.h"
#include "crypto/native_base64.h"
#include "identity/integration_response_check.h"
#include "identity/revoke_list.h"

namespace {

constexpr int64_t kNow100ns = 1750000000LL * 10000000;
constexpr int64_t kMonth100ns = 32LL * 86400 * 10000000;

const kl3cert::Public_Key_t kSeedRoot = {0x4f, 0xd0, 0x99, 0xcc, 0xd4, 0x7d, 0x78, 0x93, 0xdf, 0xe9, 0xec,
                                         0x24, 0x41, 0x4e, 0xcb, 0x0d, 0x9b, 0x54, 0x20, 0x23, 0x2a, 0xad,
                                         0x30, 0xd9, 0x1c, 0x46, 0x5b, 0xe3, 0x3c, 0xbe, 0x65, 0xc4};

std::string seedIdentity() {
  std::string id;
  for (int i = 0; i < 33; ++i) id.push_back(static_cast<char>(0x20 + i));
  return nativeBase64Encode(id.data(), id.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    startProcessCrypto(Cryptlib());
    kl3cert::setRootPublicKey(kSeedRoot);
    return true;
  }();
  (void)started;
  static const std::string identity = seedIdentity();
  static Revoke_List identities;
  const std::string list(reinterpret_cast<const char*>(data), size);
  for (const std::string& id : {identity, std::string()}) {
    const ResultCode now = verifyIntegrationResponseList(list, id, &identities, kNow100ns);
    if (now != ERROR_ok && now != ERROR_integration_is_invalid) std::abort();
    if (now == ERROR_ok &&
        verifyIntegrationResponseList(list, id, &identities, kNow100ns + kMonth100ns) != ERROR_integration_is_invalid)
      std::abort();
  }
  return 0;
}
