#pragma once
// The error categories of the TLS client stream:
//  - "com::korvalink::http::tls": a TLS alert packed as version major (bits
//    31..24), minor (23..16), level (15..8) and description (7..0);
//  - "com::korvalink::http::ssl": the stream's own codes (below), 300 with the
//    alert description in bits 16..23 when the name check failed;
//  - "com::korvalink::http::sspi": any other status of the TLS library, its
//    value the library's code and its text the library's description.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace http::tls {

enum SslCode : int {
  kOutOfMemory = 200,
  kCertificateCheckFailed = 300,  // SNI or certificate check failed
  kLowerReadError = 301,
  kLowerWriteError = 302,
  kSizeError = 303,
  kHighReadError = 304,
  kHighWriteError = 305,
  kHostnameError = 306,
  kStateError = 307,
  kNoSequenceDetection = 310,
  kNoReplayDetection = 311,
  kNoConfidentiality = 312,
  kNoMemoryAllocation = 313,
  kNoStreamOrientation = 314,
};

const boost::system::error_category& sspiCategory();
const boost::system::error_category& tlsAlertCategory();
const boost::system::error_category& sslCategory();

// "certificate_unknown", ...; "unknown" outside the registry.
std::string alertDescriptionName(uint8_t description);

int32_t packAlert(uint8_t major, uint8_t minor, uint8_t level, uint8_t description);
boost::system::error_code makeSslError(int code, uint8_t alertDescription = 0);

}  // namespace http::tls
