#pragma once
// Downloading a revocation list: an HTTPS GET of the list's URL whose reply
// counts only when its body carries an Ed25519 signature by a certificate
// chain that descends from the trust root and whose last link is issued for
// the URL's host. The body is a RevocationList message; the reply's
// cache-control max-age proposes the delay until the next refresh.
//
// Threads: download and cancel run on the list's threads; on_reply runs on
// the thread delivering the reply, inside the HTTP client's delivery, and
// must not call back into the same client.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "crypto/certificate_chain.h"
#include "crypto/generic_key.h"
#include "http/http_client.h"
#include "identity/revocation_clock.h"
#include "identity/revocation_downloader.h"

// The HTTP transport of a downloader.
class IRevocation_List_HTTP_Get_Data {
 public:
  using ReplyHandler = native_http::Http_Client::ReplyCallback;
  virtual ~IRevocation_List_HTTP_Get_Data() = default;
  // Hands a GET of `url` to the client; false when it refused it.
  virtual bool get(const std::string& url, ReplyHandler handler) = 0;
  virtual void cancel() = 0;
};

// The transport over an Http_Client of its own.
class Revocation_List_HTTP_Get_Data_Korv_Native_Http : public IRevocation_List_HTTP_Get_Data {
 public:
  explicit Revocation_List_HTTP_Get_Data_Korv_Native_Http(std::unique_ptr<native_http::Http_Client> client)
      : m_client(std::move(client)) {}
  bool get(const std::string& url, ReplyHandler handler) override;
  void cancel() override;

 private:
  std::unique_ptr<native_http::Http_Client> m_client;
};

class Get_Revocation_List_HTTP : public IGet_Revocation_List {
 public:
  // `trustRoot` must outlive the downloader.
  Get_Revocation_List_HTTP(std::string url, std::unique_ptr<IRevocation_List_HTTP_Get_Data> transport,
                           const kl3cert::PublicKey& trustRoot, RevocationClock clock = {});

  void download(Completion completion, int64_t defaultDelaySeconds) override;
  void cancel() override;

  // The handling of one reply; calls `completion` exactly once.
  void on_reply(const Completion& completion, int64_t defaultDelaySeconds, const native_http::Http_Reply& reply);
  // True when `signatureText` (base64) signs `body` with the last key of the
  // chain `certificateText` (base64), whose last link is a type-1 link for
  // this downloader's host and valid now.
  bool check_signature(const std::string& signatureText, const std::string& certificateText,
                       const std::string& body) const;

 private:
  const std::string m_url;
  std::unique_ptr<IRevocation_List_HTTP_Get_Data> m_transport;
  const kl3cert::PublicKey& m_trustRoot;
  const RevocationClock m_clock;
};

// 0 when the type-1 link's address matches `host` ("*.name" takes any host
// ending in ".name" with at least one byte before it), 110 for a link of
// another type, 111 for a mismatch. Bytes compare exactly.
int32_t hostMatches(const kl3cert::Certificate& link, std::string_view host);

// The max-age of a cache-control value, or `defaultSeconds` when the first
// part that starts with "max-age=" does not hold a plain unsigned number (or
// no part does).
int64_t parseCacheControlMaxAge(std::string_view value, int64_t defaultSeconds);

// The host part of an http(s) URL (a port stays part of it); empty without one.
bool revocationUrlHost(const std::string& url, std::string& host);

// The parsed reply of a download: the revoked keys of a RevocationList body
// (entries of exactly 32 bytes). For the reply handling and its fuzz target.
std::shared_ptr<RevokedKeySet> parseRevocationListBody(const std::string& body);
