#pragma once
// UTF-8 decoding, encoding, validation, lowercasing and conversion to and from
// UTF-16 ("wide" text, the form other peers and stored data use for paths and
// names). Every function here clears `ec` first and sets it (utf8 category) on
// failure; none throws, none logs, all are thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "common/text/strings_error.h"

namespace strings {

// Frees what the conversions below allocate (they allocate with malloc so
// that a shrink can realloc).
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using WideBuffer = std::unique_ptr<char16_t[], FreeDeleter>;
using Utf8Buffer = std::unique_ptr<char[], FreeDeleter>;

// Decodes one sequence from `available` bytes at `text`. Returns its length
// (1 to 4) and stores the code point, or returns 0 on failure. Overlong forms
// are accepted (C0 80 gives U+0000); surrogates and values above U+10FFFF are
// INVALID_UNICODE_CODEPOINT; a sequence cut off by the end is BUFFER_TOO_SMALL.
size_t decode_utf8_codepoint(const char* text, size_t available, uint32_t& codepoint, std::error_code& ec) noexcept;

// Writes the shortest form of `codepoint`. Returns the bytes written (1 to 4)
// or 0 on failure (INVALID_UNICODE_CODEPOINT, BUFFER_TOO_SMALL).
size_t encode_utf8_codepoint(uint32_t codepoint, char* out, size_t capacity, std::error_code& ec) noexcept;

// Number of code points. A zero byte inside the text is INVALID_UTF8_STRING
// and the result is then the count before it; other failures give 0.
size_t utf8_length(const char* text, size_t length, std::error_code& ec) noexcept;

// True when utf8_length reports no error; an empty text is valid.
bool is_valid_utf8(const char* text, size_t length) noexcept;

// Zero-terminated UTF-16 copy of `text` (`length` 0: up to the first zero
// byte). A zero byte inside the text ends the result early. Without `shrink`
// the array keeps length + 1 units. Null on failure, and for null text.
WideBuffer utf8_to_wide(const char* text, std::error_code& ec, size_t length = 0, bool shrink = false);

// Zero-terminated UTF-8 copy of zero-terminated UTF-16 text. An unpaired
// surrogate is INVALID_UTF16_STRING. Null on failure, and (without error)
// for null input.
Utf8Buffer wide_to_utf8(const char16_t* text, std::error_code& ec);

// String forms of the two above; empty on failure.
std::u16string utf8_to_wstring(const std::string& text, std::error_code& ec);
std::string wide_to_utf8_string(const char16_t* text, std::error_code& ec);

// Lowercases by the fixed case table (utf8_case_table.h); characters outside
// it are copied unchanged, zero bytes included. On failure the result holds
// what was converted before the failing position.
std::string utf8_to_lower(const char* text, size_t length, std::error_code& ec);

}  // namespace strings
