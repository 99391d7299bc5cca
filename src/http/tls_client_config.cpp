#include "http/tls_client_config.h"

#include <mbedtls/error.h>

#include "log/log.h"

namespace http::tls {

TlsClientConfig::TlsClientConfig(const std::string& caFile) {
  mbedtls_ssl_config_init(&m_config);
  mbedtls_x509_crt_init(&m_caChain);
  mbedtls_entropy_init(&m_entropy);
  mbedtls_ctr_drbg_init(&m_drbg);

  static const unsigned char kPersonalisation[] = "kl3server http client";
  if (mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, kPersonalisation,
                            sizeof kPersonalisation - 1) != 0) {
    logMessage("cannot seed the random generator of the HTTPS client", LOG_ERROR, "HttpClient", 0);
    return;
  }
  if (mbedtls_ssl_config_defaults(&m_config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    logMessage("cannot set up the TLS configuration of the HTTPS client", LOG_ERROR, "HttpClient", 0);
    return;
  }
  mbedtls_ssl_conf_min_version(&m_config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&m_config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&m_config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&m_config, &TlsClientConfig::random, this);

  // A bundle may hold certificates the library cannot read; one usable
  // certificate is enough.
  const int parsed = mbedtls_x509_crt_parse_file(&m_caChain, caFile.c_str());
  if (parsed < 0 || m_caChain.version == 0) {
    char text[200] = {};
    mbedtls_strerror(parsed, text, sizeof text);
    logMessage("cannot load the CA file \"" + caFile + "\" of the HTTPS client (" + text +
                   "); every HTTPS request fails",
               LOG_ERROR, "HttpClient", 0);
    return;
  }
  mbedtls_ssl_conf_ca_chain(&m_config, &m_caChain, nullptr);
  m_usable = true;
}

TlsClientConfig::~TlsClientConfig() {
  mbedtls_ssl_config_free(&m_config);
  mbedtls_x509_crt_free(&m_caChain);
  mbedtls_ctr_drbg_free(&m_drbg);
  mbedtls_entropy_free(&m_entropy);
}

int TlsClientConfig::random(void* self, unsigned char* output, size_t length) {
  auto* config = static_cast<TlsClientConfig*>(self);
  std::lock_guard<std::mutex> lock(config->m_randomLock);
  return mbedtls_ctr_drbg_random(&config->m_drbg, output, length);
}

}  // namespace http::tls
