/*
 * Gives TLS failures their own Boost error categories, so they travel as ordinary error_code
 * values and still yield readable text. One category wraps libssl's error codes, one holds a
 * received alert packed into an integer by packAlert(), and one holds the stream's own codes, to
 * which makeSslError() can add an alert. Each message() unpacks what the matching function packed,
 * so the bit layouts on both sides must change together.
 */
#include "http/tls_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <map>

namespace http::tls {
namespace {

std::string versionText(uint32_t major, uint32_t minor) {
  // The pair is the version as TLS writes it: 3,3 gives "TLS 1.2". A pair outside the table, such
  // as 3,4, is printed as numbers.
  if (major == 3 && minor <= 3) {
    static const char* const names[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2"};
    return names[minor];
  }
  return "unknown TLS version(" + std::to_string(major) + "," + std::to_string(minor) + ")";
}

std::string levelText(uint32_t level) {
  if (level == 1) return "warning";
  if (level == 2) return "fatal";
  return "unknown (" + std::to_string(level) + ")";
}

std::string describedAlert(uint8_t description) {
  // The number stays in the text, so an alert missing from the table can still be identified: 112
  // gives "unknown (112)".
  return alertDescriptionName(description) + " (" + std::to_string(description) + ")";
}

// The condition every value of a category falls under.
constexpr int kAnyValue = 1;

// Values are libssl error codes stored in the int of an error_code.
class Sspi_Error_Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "com::korvalink::http::sspi"; }
  std::string message(int value) const override {
    if (value == 0) return "No error";
    // Going through uint32_t keeps a code with its top bit set from being sign-extended when it is
    // widened to unsigned long below.
    const auto bits = static_cast<uint32_t>(value);
    char number[32];
    std::snprintf(number, sizeof number, "(%02x%02x)", bits >> 16, bits & 0xFFFFu);
    std::string text = std::string("Unknown error") + number;
    char detail[256] = {};
    // The texts of libssl's codes load with the library; a message may be
    // asked for before any TLS context was made.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_error_string_n(static_cast<unsigned long>(bits), detail, sizeof detail);
    if (detail[0] != '\0') text += std::string(" ") + detail;
    return text;
  }
  // All values map to one condition, so comparing a code with that condition asks only whether it
  // comes from this category. equivalent() gives the same answer from the condition's side.
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::error_condition(kAnyValue, *this);
  }
  bool equivalent(const boost::system::error_code& code, int condition) const noexcept override {
    return code.category() == *this && condition == kAnyValue;
  }
};

// A value holds major version, minor version, level and description, one byte each from the top.
// 0x03030228 reads as TLS 1.2, fatal, handshake_failure (40).
class Tls_Error_Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "com::korvalink::http::tls"; }
  std::string message(int value) const override {
    const auto bits = static_cast<uint32_t>(value);
    return "Alert on protocol: " + versionText(bits >> 24, (bits >> 16) & 0xFF) +
           " level: " + levelText((bits >> 8) & 0xFF) + " error: " + describedAlert(bits & 0xFF);
  }
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::error_condition(kAnyValue, *this);
  }
  bool equivalent(const boost::system::error_code& code, int condition) const noexcept override {
    return code.category() == *this && condition == kAnyValue;
  }
};

// The low 16 bits hold the code and the next 8 an alert description. Only the certificate failure
// text shows the alert.
class Ssl_Error_Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "com::korvalink::http::ssl"; }
  std::string message(int value) const override {
    const int code = static_cast<int16_t>(value & 0xFFFF);
    // Zero stands for "no alert", so close_notify, whose number is also 0, cannot be shown here.
    const auto alert = static_cast<uint8_t>((static_cast<uint32_t>(value) >> 16) & 0xFF);
    switch (code) {
      case kOutOfMemory:
        return "Out of memory";
      case kCertificateCheckFailed:
        return alert != 0 ? "SNI or certificate check failed: " + describedAlert(alert)
                          : "SNI or certificate check failed";
      case kLowerReadError:
        return "SSL/TLS read error on lower level";
      case kLowerWriteError:
        return "SSL/TLS write error on lower level";
      case kSizeError:
        return "SSL/TLS read/write error because of size";
      case kHighReadError:
        return "SSL/TLS read error on high level";
      case kHighWriteError:
        return "SSL/TLS write error on high level";
      case kHostnameError:
        return "SSL/TLS hostname error";
      case kStateError:
        return "SSL/TLS state error";
      case kNoSequenceDetection:
        return "failed to setup sequence detection";
      case kNoReplayDetection:
        return "failed to setup replay detection";
      case kNoConfidentiality:
        return "failed to setup confidentiality";
      case kNoMemoryAllocation:
        return "failed to setup memory allocation";
      case kNoStreamOrientation:
        return "failed to setup stream orientation";
      default:
        return "Unknown error";
    }
  }
  // Groups codes for callers that only need the kind of failure. The alert bits are masked off
  // first, so the same code with different alerts lands in the same group.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    const int code = static_cast<int16_t>(value & 0xFFFF);
    if (code == kOutOfMemory) return boost::system::error_condition(kOutOfMemory, *this);
    // Both ranges count as certificate failures; 308 and 309 lie between them and do not.
    if ((code >= 300 && code <= 307) || (code >= 310 && code <= 314))
      return boost::system::error_condition(kCertificateCheckFailed, *this);
    return boost::system::error_condition(kAnyValue, *this);
  }
  bool equivalent(const boost::system::error_code& code, int condition) const noexcept override {
    // A code matches just the one condition it maps to, so a certificate failure is not also
    // reported as out of memory.
    return code.category() == *this && default_error_condition(code.value()).value() == condition;
  }
};

}  // namespace

std::string alertDescriptionName(uint8_t description) {
  static const std::map<uint8_t, const char*> names = {
      {0, "close_notify"},
      {10, "unexpected_message"},
      {20, "bad_record_mac"},
      {21, "decryption_failed_RESERVED"},
      {22, "record_overflow"},
      {30, "decompression_failure"},
      {40, "handshake_failure"},
      {41, "no_certificate_RESERVED"},
      {42, "bad_certificate"},
      {43, "unsupported_certificate"},
      {44, "certificate_revoked"},
      {45, "certificate_expired"},
      {46, "certificate_unknown"},
      {47, "illegal_parameter"},
      {48, "unknown_ca"},
      {49, "access_denied"},
      {50, "decode_error"},
      {51, "decrypt_error"},
      {60, "export_restriction_RESERVED"},
      {70, "protocol_version"},
      {71, "insufficient_security"},
      {80, "internal_error"},
      {90, "user_canceled"},
      {100, "no_renegotiation"},
      {110, "unsupported_extension"},
  };
  const auto it = names.find(description);
  return it == names.end() ? "unknown" : it->second;
}

// Boost tells categories without an id apart by address, so each needs a single instance. The
// local static provides it and is initialised once, even when threads race to the first call.
const boost::system::error_category& sspiCategory() {
  static const Sspi_Error_Category category;
  return category;
}

const boost::system::error_category& tlsAlertCategory() {
  static const Tls_Error_Category category;
  return category;
}

const boost::system::error_category& sslCategory() {
  static const Ssl_Error_Category category;
  return category;
}

// Widening to uint32_t before the shifts avoids signed overflow for a major version of 128 or
// more. For example, (3, 3, 2, 40) becomes 0x03030228.
int32_t packAlert(uint8_t major, uint8_t minor, uint8_t level, uint8_t description) {
  return static_cast<int32_t>((uint32_t{major} << 24) | (uint32_t{minor} << 16) | (uint32_t{level} << 8) | description);
}

// The code must lie in 0 to 32767: a negative one would fill the alert bits with ones, and a
// larger one would not survive the signed 16-bit read in message(). Code 301 with alert 48 packs
// to 0x30012D.
boost::system::error_code makeSslError(int code, uint8_t alertDescription) {
  return boost::system::error_code(code | (static_cast<int>(alertDescription) << 16), sslCategory());
}

}  // namespace http::tls
