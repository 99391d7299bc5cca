#pragma once
// What every TLS client stream of one connection factory shares: one TLS
// configuration (TLS 1.2, server certificate verification required) with the
// trusted CA chain from the CA file and one random generator.
//
// Threads: built and torn down by the factory; read-only in between except
// for the random generator, which streams reach through random() under its
// own lock. There is no revocation check of the server's chain.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <mutex>
#include <string>

namespace http::tls {

// Debian's bundle of the ca-certificates package.
inline constexpr const char* kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

class TlsClientConfig {
 public:
  // Logs an ERROR when the CA file cannot be loaded; the configuration is
  // then unusable and every handshake fails.
  explicit TlsClientConfig(const std::string& caFile);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool usable() const { return m_usable; }
  const mbedtls_ssl_config* config() const { return &m_config; }

 private:
  static int random(void* self, unsigned char* output, size_t length);

  bool m_usable = false;
  mbedtls_ssl_config m_config;
  mbedtls_x509_crt m_caChain;
  mbedtls_entropy_context m_entropy;
  mbedtls_ctr_drbg_context m_drbg;  // guarded by m_randomLock
  std::mutex m_randomLock;
};

}  // namespace http::tls
