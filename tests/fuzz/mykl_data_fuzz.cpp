// The checks of a client's identity data (updatemykldata): records of the
// input are the certificate chain, the signed badge list and the avatar set
// (fuzz_input.h). Whatever the bytes, a badge result holds only 36-character
// uuid texts and an avatar result only "state,name" entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/crypto_start.h"
#include "fuzz_input.h"
#include "identity/mykorvalink_data_checks.h"
#include "crypto/certificate_root_key.h"
#include "identity/revoke_list.h"

namespace {

bool startCrypto() {
  startProcessCrypto(Cryptlib());
  return true;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startCrypto();
  (void)started;
  FuzzRecords records(data, size);
  const std::string certificate = text(records.next());
  const std::string badges = text(records.next());
  const std::string avatar = text(records.next());
  static Revoke_List revoked;
  kl3cert::PublicKey key = checkMyklCertificate(certificate, &revoked, 1750000000);
  if (key.kind == kl3cert::kKeyKindNone) key = kl3cert::ed25519PublicKey(kl3cert::kDefaultRootPublicKey);
  for (const char* id : {"", "QUJD", "not base64"}) {
    if (const auto kept = verifySignedBadges(id, badges, key)) {
      if (!kept->empty() && (kept->size() + 1) % 37 != 0) std::abort();
    }
    if (const auto entries = verifyAvatarData(id, avatar, key)) {
      if (!entries->empty() && entries->find(',') == std::string::npos) std::abort();
    }
  }
  return 0;
}
