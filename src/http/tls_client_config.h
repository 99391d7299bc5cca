#pragma once
// What every TLS client stream of one connection factory shares: one libssl
// client context (TLS 1.2 and 1.3 under the program's TLS rules, server
// certificate verification required) with the trusted CA certificates.
//
// Trust: the certificates of the CA file when one is named; with no file
// named, the system's default store (OpenSSL's default certificate file and
// folder, or what SSL_CERT_FILE / SSL_CERT_DIR name). A named file replaces
// the system store; the two are never combined.
//
// Threads: built and torn down by the factory; read-only in between (libssl
// locks what it changes inside). There is no revocation check of the
// server's chain.

#include <openssl/types.h>

#include <string>

namespace http::tls {

// No file: the system's default store.
inline constexpr const char* kDefaultCaFile = "";

class TlsClientConfig {
 public:
  // Logs an ERROR when the trusted certificates cannot be loaded; the
  // configuration is then unusable and every handshake fails.
  explicit TlsClientConfig(const std::string& caFile);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool usable() const { return m_usable; }
  SSL_CTX* context() const { return m_context; }

 private:
  bool m_usable = false;
  SSL_CTX* m_context = nullptr;
};

}  // namespace http::tls
