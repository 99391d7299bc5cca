#pragma once
// The two error categories of the HTTP client facade: "native_http" holds the
// conditions callers test (0 no error, 1 canceled, 2 SSL error), "korvhttp"
// the engine's result codes, whose default conditions map OK, CANCELED and
// SSL_ERROR onto those three.

#include <system_error>

namespace native_http {

enum Condition : int { NoError = 0, Canceled = 1, SslError = 2 };

const std::error_category& nativeHttpCategory();
const std::error_category& korvHttpCategory();

std::error_condition makeHttpErrorCondition(int value);
std::error_code makeKorvHttpError(int code);

}  // namespace native_http
