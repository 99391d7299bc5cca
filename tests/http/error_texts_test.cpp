/*
 * Pins the messages, category names and condition mappings of the HTTP and TLS error codes. The
 * codes are built directly from numbers, with no server or connection involved. Besides the texts,
 * the tests hold the links from exact codes to broader conditions, by which a caller can ask for
 * "canceled" or "SSL error" without knowing each code.
 */
#include <gtest/gtest.h>

#include "http/http_errors.h"
#include "http/http_types.h"
#include "http/tls_errors.h"

namespace {

namespace tls = http::tls;
using boost::system::error_code;

}  // namespace

TEST(HttpErrorTexts, EngineCodesAndTheirConditions) {
  EXPECT_EQ(http::ioResultName(http::PROTOCOL_ERROR), "PROTOCOL_ERROR");
  EXPECT_EQ(http::ioResultName(http::INVALID_URL), "INVALID_URL");
  // Numbers outside the known codes, negative ones included, must still give a text that carries
  // the number.
  EXPECT_EQ(native_http::makeKorvHttpError(15).message(), "unknown error 15");
  EXPECT_EQ(native_http::makeKorvHttpError(-1).message(), "unknown error -1");
  EXPECT_STREQ(native_http::korvHttpCategory().name(), "korvhttp");
  EXPECT_STREQ(native_http::nativeHttpCategory().name(), "native_http");

  using native_http::makeHttpErrorCondition;
  // Comparing an error_code with an error_condition asks their categories whether the two are
  // equivalent, so the numbers on both sides need not be the same.
  EXPECT_EQ(native_http::makeKorvHttpError(http::OK), makeHttpErrorCondition(0));
  EXPECT_EQ(native_http::makeKorvHttpError(http::CANCELED), makeHttpErrorCondition(1));
  EXPECT_EQ(native_http::makeKorvHttpError(http::SSL_ERROR), makeHttpErrorCondition(2));
  EXPECT_NE(native_http::makeKorvHttpError(http::TIMEOUT), makeHttpErrorCondition(0));
  EXPECT_EQ(makeHttpErrorCondition(0).message(), "No error");
  EXPECT_EQ(makeHttpErrorCondition(1).message(), "Canceled");
  EXPECT_EQ(makeHttpErrorCondition(2).message(), "SSL error");
  EXPECT_EQ(makeHttpErrorCondition(9).message(), "Unknown error");
}

TEST(TlsErrorTexts, AlertsSslCodesAndLibraryCodes) {
  // packAlert takes the two version numbers, the level and the alert: (3, 3, 2, 46) reads as TLS
  // 1.2, fatal, certificate_unknown. Parts without a name keep their number in the text, as
  // version (3,4), level 7 and alert 200 show. The optional second argument of makeSslError adds
  // an alert name and number to the message.
  const struct {
    error_code code;
    std::string text;
  } cases[] = {
      {error_code(tls::packAlert(3, 3, 2, 46), tls::tlsAlertCategory()),
       "Alert on protocol: TLS 1.2 level: fatal error: certificate_unknown (46)"},
      {error_code(tls::packAlert(3, 4, 1, 48), tls::tlsAlertCategory()),
       "Alert on protocol: unknown TLS version(3,4) level: warning error: unknown_ca (48)"},
      {error_code(tls::packAlert(3, 0, 7, 200), tls::tlsAlertCategory()),
       "Alert on protocol: SSL 3.0 level: unknown (7) error: unknown (200)"},
      {tls::makeSslError(300, 42), "SNI or certificate check failed: bad_certificate (42)"},
      {tls::makeSslError(300), "SNI or certificate check failed"},
      {tls::makeSslError(307), "SSL/TLS state error"},
      {tls::makeSslError(314), "failed to setup stream orientation"},
      {tls::makeSslError(999), "Unknown error"},
      {error_code(0, tls::sspiCategory()), "No error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code.message(), c.text);

  // A library code (libssl's "wrong version number"): its number, then the
  // library's own text.
  const std::string library = error_code(0x0A00010B, tls::sspiCategory()).message();
  EXPECT_EQ(library.rfind("Unknown error(a0010b) ", 0), 0u) << library;
  EXPECT_NE(library.find("wrong version number"), std::string::npos) << library;

  // Specific codes fold into a broader condition: 305 becomes 300, while 200 stands for itself.
  // The unknown 1000, the library value -1 and a bare alert value all fall back to 1.
  EXPECT_EQ(tls::makeSslError(305).default_error_condition().value(), 300);
  EXPECT_EQ(tls::makeSslError(200).default_error_condition().value(), 200);
  EXPECT_EQ(tls::makeSslError(1000).default_error_condition().value(), 1);
  EXPECT_EQ(error_code(-1, tls::sspiCategory()).default_error_condition().value(), 1);
  EXPECT_EQ(error_code(5, tls::tlsAlertCategory()).default_error_condition().value(), 1);
  // The added alert 42 changes the message but not the meaning: the code still equals the plain
  // condition 300.
  EXPECT_TRUE(tls::makeSslError(300, 42) == boost::system::error_condition(300, tls::sslCategory()));
}
