/*
 * Fetches a signed revocation list and turns the reply into a key set with a refresh delay. The
 * transport hands a reply to on_reply, which checks the signature over the raw body, parses it and
 * then reads the proposed delay. Failures along that path, exceptions included, end as a null set
 * with the default delay. The reply handler holds a plain pointer to the downloader, which must
 * therefore outlive a pending request.
 */
#include "identity/revocation_download.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <regex>

#include "common/text/number_conversions.h"
#include "common/text/string_views.h"
#include "crypto/crypto_status.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "identity/revocation_list.pb.h"

namespace {

constexpr uint32_t kAddressLinkType = 1;
constexpr int32_t kHostMatch = 0;
constexpr int32_t kWrongLinkType = 110;
constexpr int32_t kHostMismatch = 111;

// The value of the only header whose name matches `pattern`; empty when none
// or several do.
std::string singleHeader(const native_http::Http_Reply& reply, const std::string& pattern) {
  const auto found = reply.headers_matching(pattern);
  return found.size() == 1 ? found.front().second : std::string();
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Texts end at their first zero byte.
std::string_view untilZero(std::string_view text) {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

}  // namespace

bool Revocation_List_HTTP_Get_Data_Korv_Native_Http::get(const std::string& url, ReplyHandler handler) {
  return m_client->request(url, {}, std::move(handler));
}

void Revocation_List_HTTP_Get_Data_Korv_Native_Http::cancel() { m_client->cancel(); }

Get_Revocation_List_HTTP::Get_Revocation_List_HTTP(std::string url,
                                                   std::unique_ptr<IRevocation_List_HTTP_Get_Data> transport,
                                                   const kl3cert::PublicKey& trustRoot, RevocationClock clock)
    : m_url(std::move(url)), m_transport(std::move(transport)), m_trustRoot(trustRoot), m_clock(std::move(clock)) {}

void Get_Revocation_List_HTTP::download(Completion completion, int64_t defaultDelaySeconds) {
  // Both the reply handler and the refusal path below need the completion, so they share it; moved
  // into the handler alone, it would be gone when the transport returns false.
  auto context = std::make_shared<Completion>(std::move(completion));
  const bool accepted =
      m_transport->get(m_url, [this, context, defaultDelaySeconds](const native_http::Http_Reply& reply) {
        on_reply(*context, defaultDelaySeconds, reply);
      });
  // When called from on_refresh_timer, Revoke_List still holds its downloader lock here, which
  // works because on_download_done does not take that lock.
  if (!accepted) (*context)(nullptr, defaultDelaySeconds);
}

void Get_Revocation_List_HTTP::cancel() { m_transport->cancel(); }

void Get_Revocation_List_HTTP::on_reply(const Completion& completion, int64_t defaultDelaySeconds,
                                        const native_http::Http_Reply& reply) {
  std::shared_ptr<RevokedKeySet> keys;
  int64_t delay = defaultDelaySeconds;
  try {
    if (reply.status() == 200) {
      const std::string body = reply.body();
      const std::string signature = singleHeader(reply, R"(x-[\w-]*-kl3-signature)");
      const std::string certificate = singleHeader(reply, R"(x-[\w-]*-kl3-certificate)");
      // Parsing waits for this check, so unverified bytes do not reach the message parser.
      if (check_signature(signature, certificate, body)) {
        keys = parseRevocationListBody(body);
        if (keys) delay = parseCacheControlMaxAge(reply.header("cache-control"), defaultDelaySeconds);
      }
    }
  } catch (const std::exception&) {
    // An exception can come after the set was filled, for instance while the delay is read;
    // dropping the set makes the whole reply a failure.
    keys.reset();
    delay = defaultDelaySeconds;
  }
  if (!keys) delay = defaultDelaySeconds;
  // Stays outside the try block, so an exception thrown by the completion cannot lead to a second
  // call.
  completion(std::move(keys), delay);
}

bool Get_Revocation_List_HTTP::check_signature(const std::string& signatureText, const std::string& certificateText,
                                               const std::string& body) const {
  try {
    const std::vector<uint8_t> signature = nativeBase64DecodeBytes(signatureText.data(), signatureText.size());
    ed25519::Signature_t signatureBytes{};
    // The copy below fills a fixed array, so a decoded signature of another length must be turned
    // away first.
    if (signature.size() != signatureBytes.size()) return false;
    std::memcpy(signatureBytes.data(), signature.data(), signatureBytes.size());

    const std::vector<uint8_t> chainBytes = nativeBase64DecodeBytes(certificateText.data(), certificateText.size());
    std::unique_ptr<kl3cert::CertificateChain> chain;
    if (kl3cert::parseCertificateChain(chain, m_trustRoot, chainBytes.data(),
                                       static_cast<uint32_t>(chainBytes.size())) != CRYPTO_OK)
      return false;
    std::vector<kl3cert::PublicKey> keys;
    if (kl3cert::deriveCertificateChainKeys(*chain, m_trustRoot, keys) != CRYPTO_OK || keys.empty()) return false;
    if (ed25519Verify(signatureBytes, reinterpret_cast<const uint8_t*>(body.data()), body.size(), keys.back().key) !=
        CRYPTO_OK)
      return false;
    // Without a link there is no certificate at index count - 1 to check against the host.
    if (chain->count == 0) return false;

    std::string host;
    if (!revocationUrlHost(m_url, host)) return false;
    const kl3cert::Certificate& last = chain->certificates[chain->count - 1];
    if (last.type != kAddressLinkType || hostMatches(last, host) != kHostMatch) return false;
    const int64_t now = m_clock.unixSeconds();
    // The start is included and the end is not: a link from 100 to 200 is valid at 100 and at 199
    // but not at 200.
    return last.notBefore <= now && now < last.notAfter;
  } catch (const std::exception&) {
    return false;
  }
}

int32_t hostMatches(const kl3cert::Certificate& link, std::string_view host) {
  if (link.type != kAddressLinkType) return kWrongLinkType;
  const std::string_view pattern = untilZero(link.text());
  host = untilZero(host);
  if (pattern.size() > 2 && pattern.starts_with("*.")) {
    if (host.size() < pattern.size()) return kHostMismatch;
    // The suffix keeps its dot. For "*.abc" it is ".abc", so "x.abc" matches, while "abc" was
    // already refused above because its 3 bytes are fewer than the pattern's 5.
    const std::string_view suffix = pattern.substr(1);
    return host.substr(host.size() - suffix.size()) == suffix ? kHostMatch : kHostMismatch;
  }
  return host == pattern ? kHostMatch : kHostMismatch;
}

int64_t parseCacheControlMaxAge(std::string_view value, int64_t defaultSeconds) {
  for (std::string_view part : strings::split_view(value, ',')) {
    part = trimmed(part);
    if (!part.starts_with("max-age=")) continue;
    const std::vector<std::string_view> pieces = strings::split_view(part, '=');
    if (pieces.size() != 2) return defaultSeconds;
    std::error_code error;
    const uint64_t seconds = strings::to_uint64(pieces[1], error);
    if (error) return defaultSeconds;
    // The cap keeps a huge number from turning negative in the cast. For "public, max-age=600" the
    // second part yields 600, while "max-age=6=0" splits into three pieces and gets the default
    // above.
    return static_cast<int64_t>(std::min<uint64_t>(seconds, std::numeric_limits<int64_t>::max()));
  }
  return defaultSeconds;
}

bool revocationUrlHost(const std::string& url, std::string& host) {
  // The group runs to the next slash or the end, so a port such as :8443 stays in the host and
  // takes part in hostMatches.
  static const std::regex pattern(R"((?:https?:\/\/)([^\/]*)(?:.*))", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(url, match, pattern)) return false;
  host = match[1].str();
  return true;
}

std::shared_ptr<RevokedKeySet> parseRevocationListBody(const std::string& body) {
  com::korvalink::revocation_list::RevocationList list;
  // A partly read body keeps what was read; the signature vouches for it.
  list.ParseFromString(body);
  // The set exists even when no entry is usable; on_reply then reports a successful download that
  // revokes nothing.
  auto keys = std::make_shared<RevokedKeySet>();
  for (const std::string& entry : list.list()) {
    kl3cert::Public_Key_t bytes{};
    if (entry.size() != bytes.size()) continue;
    std::memcpy(bytes.data(), entry.data(), bytes.size());
    keys->insert(kl3cert::ed25519PublicKey(bytes));
  }
  return keys;
}
