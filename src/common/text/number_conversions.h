#pragma once
// Strict decimal conversions used at every text boundary (command parameters,
// property values, database columns, ids in file names).
//
// The parsers accept an optional "-" (signed types only), any number of
// leading zeros and then only as many significant digits as the type can
// hold; no whitespace, no "+". On failure they set `ec` (number category) and
// return 0; on success they leave `ec` exactly as it was, so callers clear it
// first. They allocate nothing and test for overflow only at the one digit
// where it can happen. All functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text/strings_error.h"

namespace strings {

std::string int32_to_string(int32_t value);
std::string uint32_to_string(uint32_t value);
std::string uint64_to_string(uint64_t value);

// Fixed point with exactly four fraction digits: 1.5f gives "1.5000".
std::string float_to_string(float value);

int32_t to_int32(const char* text, size_t length, std::error_code& ec) noexcept;
int64_t to_int64(const char* text, size_t length, std::error_code& ec) noexcept;
uint16_t to_uint16(const char* text, size_t length, std::error_code& ec) noexcept;
uint32_t to_uint32(const char* text, size_t length, std::error_code& ec) noexcept;
uint64_t to_uint64(const char* text, size_t length, std::error_code& ec) noexcept;

inline int32_t to_int32(std::string_view text, std::error_code& ec) noexcept {
  return to_int32(text.data(), text.size(), ec);
}
inline int64_t to_int64(std::string_view text, std::error_code& ec) noexcept {
  return to_int64(text.data(), text.size(), ec);
}
inline uint16_t to_uint16(std::string_view text, std::error_code& ec) noexcept {
  return to_uint16(text.data(), text.size(), ec);
}
inline uint32_t to_uint32(std::string_view text, std::error_code& ec) noexcept {
  return to_uint32(text.data(), text.size(), ec);
}
inline uint64_t to_uint64(std::string_view text, std::error_code& ec) noexcept {
  return to_uint64(text.data(), text.size(), ec);
}

}  // namespace strings
