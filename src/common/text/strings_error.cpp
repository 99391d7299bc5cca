/*
 * Gives the number and UTF-8 conversion errors their std::error_code categories and sorts the
 * codes into coarser classes: bad input, internal or other. make_error_code ties an enum value to
 * its category, and the category's class function then serves both ways of comparing a code with a
 * condition. Callers can thus test for a class of failure without listing codes. A new code needs
 * an entry in both the message switch and the class function, or it reads as unknown and other.
 */
#include "common/text/strings_error.h"

namespace strings {
namespace {

// Code 0, which means no error, also lands in the last class, so test the error code itself for
// success first.
int numberClass(int code) {
  if (code >= 1 && code <= 3) return static_cast<int>(conversion_condition::bad_input);
  if (code == 4) return static_cast<int>(conversion_condition::internal);
  return static_cast<int>(conversion_condition::other);
}

int utf8Class(int code) {
  if (code >= 1 && code <= 5) return static_cast<int>(conversion_condition::bad_input);
  if (code >= 6 && code <= 8) return static_cast<int>(conversion_condition::internal);
  return static_cast<int>(conversion_condition::other);
}

}  // namespace

const char* number_error_category_t::name() const noexcept { return "com::korvalink::strings::number"; }

std::string number_error_category_t::message(int code) const {
  switch (code) {
    case 1:
      return "INVALID_STRING";
    case 2:
      return "INTEGER_OVERFLOW";
    case 3:
      return "INTEGER_UNDERFLOW";
    case 4:
      return "UNSUPPORTED_RADIX";
    default:
      return "Unknown error";
  }
}

std::error_condition number_error_category_t::default_error_condition(int code) const noexcept {
  return std::error_condition(numberClass(code), *this);
}

// The inherited version would compare the raw code with the condition; here code 2,
// INTEGER_OVERFLOW, matches bad_input through its class.
bool number_error_category_t::equivalent(const std::error_code& code, int condition) const noexcept {
  return code.category() == *this && numberClass(code.value()) == condition;
}

const char* utf8_error_category_t::name() const noexcept { return "com::korvalink::strings::utf8"; }

std::string utf8_error_category_t::message(int code) const {
  switch (code) {
    case 1:
      return "INVALID_UTF8_STRING";
    case 2:
      return "INVALID_WIDE_STRING";
    case 3:
      return "INVALID_LOCAL_STRING";
    case 4:
      return "INVALID_UNICODE_CODEPOINT";
    case 5:
      return "INVALID_UTF16_STRING";
    case 6:
      return "INVALID_ICONV_DESCR";
    case 7:
      return "BUFFER_TOO_SMALL";
    case 8:
      return "UNREACHABLE_CODE_REACHED";
    default:
      return "Unknown error";
  }
}

std::error_condition utf8_error_category_t::default_error_condition(int code) const noexcept {
  return std::error_condition(utf8Class(code), *this);
}

bool utf8_error_category_t::equivalent(const std::error_code& code, int condition) const noexcept {
  return code.category() == *this && utf8Class(code.value()) == condition;
}

// Categories compare by address, so each code must refer to this one object. A local static is
// built on first use, even during static initialisation, and that is thread-safe.
const number_error_category_t& number_error_category() noexcept {
  static const number_error_category_t category;
  return category;
}

const utf8_error_category_t& utf8_error_category() noexcept {
  static const utf8_error_category_t category;
  return category;
}

// Assigning a number_error to a std::error_code, as the decimal parsers do, goes through this
// function.
std::error_code make_error_code(number_error e) noexcept {
  return std::error_code(static_cast<int>(e), number_error_category());
}

std::error_code make_error_code(utf8_error e) noexcept {
  return std::error_code(static_cast<int>(e), utf8_error_category());
}

}  // namespace strings
