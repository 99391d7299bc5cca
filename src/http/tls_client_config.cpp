/*
 * Builds the shared libssl client context and marks it usable only when each setup step has
 * succeeded.
 */
#include "http/tls_client_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "log/log.h"
#include "tls/tls_policy.h"

namespace http::tls {

namespace {

std::string libraryText() {
  // Takes the oldest queued error and drops the rest, so that they don't show up in a later,
  // unrelated call on this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificates";
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsClientConfig::TlsClientConfig(const std::string& caFile) {
  // Leftovers from earlier calls would otherwise appear as the cause in the messages below.
  ERR_clear_error();
  m_context = SSL_CTX_new(TLS_client_method());
  if (m_context == nullptr || !kl3tls::applyTlsPolicy(m_context)) {
    logMessage("cannot set up the TLS configuration of the HTTPS client (" + libraryText() + ")", LOG_ERROR,
               "HttpClient", 0);
    return;
  }
  // On a client this makes the handshake fail when the server's certificate chain does not verify.
  SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(m_context) != 1) {
      logMessage("cannot load the system's CA certificates for the HTTPS client (" + libraryText() +
                     "); every HTTPS request fails",
                 LOG_ERROR, "HttpClient", 0);
      return;
    }
  } else if (SSL_CTX_load_verify_locations(m_context, caFile.c_str(), nullptr) != 1) {
    logMessage("cannot load the CA file \"" + caFile + "\" of the HTTPS client (" + libraryText() +
                   "); every HTTPS request fails",
               LOG_ERROR, "HttpClient", 0);
    return;
  }
  // Set last, so each early return above leaves the configuration unusable.
  m_usable = true;
}

// SSL_CTX_free accepts null, which is what remains when SSL_CTX_new failed.
TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(m_context); }

}  // namespace http::tls
