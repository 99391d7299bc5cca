#pragma once
// Strict decimal parsing of database values: digits only, a leading "-" for
// signed types, leading zeros allowed, no blanks, no "+". Anything else, and
// a value out of range, gives nothing.
//
// Kept to the database layer until the shared text conversions are in.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

template <typename T>
std::optional<T> parseStrictDecimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    if (!text.empty() && text.front() == '-') {
      negative = true;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  using Wide = std::make_unsigned_t<T>;
  const Wide limit = negative ? Wide(Wide(std::numeric_limits<T>::max()) + 1)
                              : Wide(std::numeric_limits<T>::max());
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Wide digit = Wide(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = Wide(value * 10 + digit);
  }
  if (negative) return static_cast<T>(Wide(0) - value);
  return static_cast<T>(value);
}
