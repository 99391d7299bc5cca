#include "tls/tls_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace kl3tls {
namespace {

class OpenSsl_Error_Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "openssl"; }
  std::string message(int code) const override {
    if (code == 0) return "No error";
    char text[256] = {};
    // The texts load with libssl; a message may be asked for before any
    // TLS context was made.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(code)), text, sizeof text);
    return text;
  }
};

}  // namespace

const boost::system::error_category& openSslCategory() {
  static const OpenSsl_Error_Category category;
  return category;
}

boost::system::error_code makeOpenSslError(unsigned long code) {
  // The library's codes fit in 32 bits; the top one marks a system error
  // (errno in the low bits), so all 32 are kept.
  return boost::system::error_code(static_cast<int>(static_cast<uint32_t>(code)), openSslCategory());
}

boost::system::error_code takeOpenSslError(const boost::system::error_code& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code == 0 ? fallback : makeOpenSslError(code);
}

}  // namespace kl3tls
