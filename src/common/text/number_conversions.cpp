#include "common/text/number_conversions.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace strings {
namespace {

template <typename T>
std::string integerToString(T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One parser for all five types. `freeDigits` significant digits always fit
// and are taken without checks; only the digit after them can overflow. A
// value beyond `limit` after the free digits cannot take another digit at
// all, which is reported as overflow before the next character is looked at.
template <typename T, size_t freeDigits, T limit>
T parseDecimal(const char* text, size_t length, std::error_code& ec) noexcept {
  constexpr bool isSigned = std::numeric_limits<T>::is_signed;
  constexpr T maxValue = std::numeric_limits<T>::max();
  constexpr T minValue = std::numeric_limits<T>::min();

  if (length == 0) {
    ec = number_error::INVALID_STRING;
    return 0;
  }
  size_t i = 0;
  bool negative = false;
  if (isSigned && text[0] == '-') {
    negative = true;
    i = 1;
    if (length == 1) {
      ec = number_error::INVALID_STRING;
      return 0;
    }
  }
  const number_error rangeError = negative ? number_error::INTEGER_UNDERFLOW : number_error::INTEGER_OVERFLOW;

  while (i < length && text[i] == '0') ++i;
  if (i == length) return 0;

  T value = 0;
  const size_t freeEnd = (length - i > freeDigits) ? i + freeDigits : length;
  for (; i < freeEnd; ++i) {
    if (!isDigit(text[i])) {
      ec = number_error::INVALID_STRING;
      return 0;
    }
    const T digit = static_cast<T>(text[i] - '0');
    value = negative ? static_cast<T>(value * 10 - digit) : static_cast<T>(value * 10 + digit);
  }
  if (i == length) return value;

  if (negative ? value < static_cast<T>(-limit) : value > limit) {
    ec = rangeError;
    return 0;
  }
  if (!isDigit(text[i])) {
    ec = number_error::INVALID_STRING;
    return 0;
  }
  const T digit = static_cast<T>(text[i] - '0');
  // value*10 +- digit stays in range exactly when value is within the bound
  // below; division truncates towards zero, which is the ceiling for the
  // negative bound.
  if (negative ? value < static_cast<T>((minValue + digit) / 10) : value > static_cast<T>((maxValue - digit) / 10)) {
    ec = rangeError;
    return 0;
  }
  value = negative ? static_cast<T>(value * 10 - digit) : static_cast<T>(value * 10 + digit);
  ++i;
  if (i == length) return value;

  ec = isDigit(text[i]) ? std::error_code(rangeError) : std::error_code(number_error::INVALID_STRING);
  return 0;
}

}  // namespace

std::string int32_to_string(int32_t value) { return integerToString(value); }
std::string uint32_to_string(uint32_t value) { return integerToString(value); }
std::string uint64_to_string(uint64_t value) { return integerToString(value); }

std::string float_to_string(float value) {
  char buffer[64];
  int written = std::snprintf(buffer, sizeof buffer, "%.4f", static_cast<double>(value));
  if (written < 0) return std::string();
  if (static_cast<size_t>(written) < sizeof buffer) return std::string(buffer, written);
  // Floats up to 3.4e38 need 39 integer digits, so this only guards the
  // buffer size.
  std::string text(static_cast<size_t>(written) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.4f", static_cast<double>(value));
  text.resize(static_cast<size_t>(written));
  return text;
}

int32_t to_int32(const char* text, size_t length, std::error_code& ec) noexcept {
  return parseDecimal<int32_t, 9, 214748364>(text, length, ec);
}

int64_t to_int64(const char* text, size_t length, std::error_code& ec) noexcept {
  return parseDecimal<int64_t, 18, 922337203685477580LL>(text, length, ec);
}

uint16_t to_uint16(const char* text, size_t length, std::error_code& ec) noexcept {
  return parseDecimal<uint16_t, 4, 6553>(text, length, ec);
}

uint32_t to_uint32(const char* text, size_t length, std::error_code& ec) noexcept {
  return parseDecimal<uint32_t, 9, 429496729U>(text, length, ec);
}

uint64_t to_uint64(const char* text, size_t length, std::error_code& ec) noexcept {
  return parseDecimal<uint64_t, 19, 1844674407370955161ULL>(text, length, ec);
}

}  // namespace strings
