#pragma once
// The certificate chain, private key, random generator and TLS settings of
// one HTTPS query listener. Streams keep the state they were set up with, so
// a later load never disturbs running connections.
//
// Threads: load runs once, at listener start; the state is read-only after
// it, except the random generator, whose draws are serialised by its lock.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <string>

class Tls_Config {
 public:
  struct State {
    State();
    ~State();  // frees every part; the library wipes key material
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    mbedtls_entropy_context entropy;
    std::mutex randomLock;
    mbedtls_ctr_drbg_context random;  // randomLock
    mbedtls_x509_crt chain;
    mbedtls_pk_context key;
    mbedtls_ssl_config config;
  };

  // Reads the certificate chain (PEM or DER) and the private key (no
  // password); the error is an mbed TLS code. A chain with a certificate that
  // fails to parse is refused as bad X.509 input.
  boost::system::error_code load(const std::string& certificatePath, const std::string& keyPath);

  std::shared_ptr<State> state() const { return m_State; }

 private:
  std::shared_ptr<State> m_State;
};
