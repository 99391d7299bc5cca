#pragma once
// mbed TLS result codes (negative values) as error codes of the program:
// category "mbedtls", message the library's own text.

#include <boost/system/error_code.hpp>

const boost::system::error_category& mbedTlsErrorCategory();

inline boost::system::error_code makeMbedTlsError(int code) {
  return boost::system::error_code(code, mbedTlsErrorCategory());
}
