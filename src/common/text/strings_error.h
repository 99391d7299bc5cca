#pragma once
// Error categories of the text conversions. The parsers report through
// std::error_code so that callers on hot paths never see an exception.
//
// Both categories sort their codes into three coarse conditions (an
// error_condition of the same category): 2 for bad input, 3 for codes that
// mean a fault in the conversion set-up, 1 for anything else.

#include <string>
#include <system_error>

namespace strings {

enum class number_error {
  INVALID_STRING = 1,
  INTEGER_OVERFLOW = 2,
  INTEGER_UNDERFLOW = 3,
  UNSUPPORTED_RADIX = 4,  // kept for the category; no parser produces it
};

enum class utf8_error {
  INVALID_UTF8_STRING = 1,
  INVALID_WIDE_STRING = 2,   // kept for the category; nothing produces it
  INVALID_LOCAL_STRING = 3,  // kept for the category; nothing produces it
  INVALID_UNICODE_CODEPOINT = 4,
  INVALID_UTF16_STRING = 5,
  INVALID_ICONV_DESCR = 6,  // kept for the category; nothing produces it
  BUFFER_TOO_SMALL = 7,
  UNREACHABLE_CODE_REACHED = 8,  // kept for the category; nothing produces it
};

// Coarse classes, the values of the error conditions both categories map to.
enum class conversion_condition {
  other = 1,
  bad_input = 2,
  internal = 3,
};

class number_error_category_t final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
  std::error_condition default_error_condition(int code) const noexcept override;
  bool equivalent(const std::error_code& code, int condition) const noexcept override;
};

class utf8_error_category_t final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
  std::error_condition default_error_condition(int code) const noexcept override;
  bool equivalent(const std::error_code& code, int condition) const noexcept override;
};

// The one instance of each category in the process.
const number_error_category_t& number_error_category() noexcept;
const utf8_error_category_t& utf8_error_category() noexcept;

std::error_code make_error_code(number_error e) noexcept;
std::error_code make_error_code(utf8_error e) noexcept;

}  // namespace strings

template <>
struct std::is_error_code_enum<strings::number_error> : std::true_type {};
template <>
struct std::is_error_code_enum<strings::utf8_error> : std::true_type {};
