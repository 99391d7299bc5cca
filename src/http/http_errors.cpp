/*
 * Defines the two error categories and the helpers that make codes and conditions from them. An
 * engine code from makeKorvHttpError() is compared with a makeHttpErrorCondition() value through
 * default_error_condition(), which translates between the two sets of numbers.
 */
#include "http/http_errors.h"

#include "http/http_types.h"

namespace native_http {
namespace {

class Native_Http_Error_Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "native_http"; }
  std::string message(int value) const override {
    switch (value) {
      case NoError:
        return "No error";
      case Canceled:
        return "Canceled";
      case SslError:
        return "SSL error";
      default:
        return "Unknown error";
    }
  }
};

class KorvHttp_Error_Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvhttp"; }
  std::string message(int value) const override { return http::ioResultName(value); }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case http::OK:
        return makeHttpErrorCondition(NoError);
      case http::SSL_ERROR:
        return makeHttpErrorCondition(SslError);
      case http::CANCELED:
        return makeHttpErrorCondition(Canceled);
      // Other codes, such as a timeout, keep their own category and so equal none of the three
      // native conditions.
      default:
        return std::error_condition(value, *this);
    }
  }
};

}  // namespace

const std::error_category& nativeHttpCategory() {
  // Categories compare by address, so one static object has to serve all callers.
  static const Native_Http_Error_Category category;
  return category;
}

const std::error_category& korvHttpCategory() {
  static const KorvHttp_Error_Category category;
  return category;
}

std::error_condition makeHttpErrorCondition(int value) { return std::error_condition(value, nativeHttpCategory()); }

std::error_code makeKorvHttpError(int code) { return std::error_code(code, korvHttpCategory()); }

}  // namespace native_http
