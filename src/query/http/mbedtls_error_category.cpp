/*
 * Gives mbed TLS result codes a readable text through one shared category object.
 */
#include "query/http/mbedtls_error_category.h"

#include <mbedtls/error.h>

namespace {

class MbedTls_Error_Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mbedtls"; }
  std::string message(int code) const override {
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return text;
  }
};

}  // namespace

const boost::system::error_category& mbedTlsErrorCategory() {
  // Categories compare by address, so every caller must get this same object.
  static const MbedTls_Error_Category category;
  return category;
}
