// The reading of a revocation-list reply: records are the signature header,
// the certificate header, the cache-control header, the body and a host.
// Whatever they hold, the check must answer without a crash, a parsed body
// gives only 32-byte keys, and a delay is the default or a plain number.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "crypto/certificate_chain.h"
#include "crypto/crypto_start.h"
#include "fuzz/fuzz_input.h"
#include "identity/revocation_download.h"

namespace {

class NoTransport : public IRevocation_List_HTTP_Get_Data {
 public:
  bool get(const std::string&, ReplyHandler) override { return false; }
  void cancel() override {}
};

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    startProcessCrypto(Cryptlib());
    return true;
  }();
  (void)started;
  FuzzRecords records(data, size);
  const std::string signature = text(records.next());
  const std::string certificate = text(records.next());
  const std::string cacheControl = text(records.next());
  const std::string body = text(records.next());
  const std::string host = text(records.next());

  static const kl3cert::PublicKey root = kl3cert::ed25519PublicKey(kl3cert::Public_Key_t{9});
  Get_Revocation_List_HTTP downloader("https://" + host + "/revocation-certificates", std::make_unique<NoTransport>(),
                                      root);
  (void)downloader.check_signature(signature, certificate, body);

  const auto keys = parseRevocationListBody(body);
  if (!keys) std::abort();
  for (const kl3cert::PublicKey& key : *keys)
    if (key.kind != kl3cert::kKeyKindEd25519) std::abort();

  const int64_t delay = parseCacheControlMaxAge(cacheControl, 10800);
  if (delay < 0) std::abort();

  kl3cert::Certificate link;
  link.type = 1;
  link.textLength = static_cast<uint8_t>(std::min<size_t>(certificate.size(), link.bytes.size()));
  std::copy_n(certificate.begin(), link.textLength, link.bytes.begin());
  const int32_t match = hostMatches(link, host);
  if (match != 0 && match != 111) std::abort();
  return 0;
}
