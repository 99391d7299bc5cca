#include "common/variables/value_conversions.h"

#include <boost/spirit/include/qi_parse.hpp>
#include <boost/spirit/include/qi_real.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

namespace variables {

namespace {
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;
}  // namespace

int32_t doubleToInt32(double x) {
  if (!(x > -kTwo31 - 1.0 && x < kTwo31)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

int64_t doubleToInt64(double x) {
  if (!(x >= -kTwo63 && x < kTwo63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

uint64_t doubleToUInt64(double x) {
  if (x >= kTwo63) {
    const double rest = x - kTwo63;
    if (rest < kTwo63) return (uint64_t{1} << 63) + static_cast<uint64_t>(rest);
    return uint64_t{1} << 63;
  }
  return static_cast<uint64_t>(doubleToInt64(x));
}

std::optional<double> parseLeadingFloat(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  double value = 0.0;
  if (text.empty() || !boost::spirit::qi::parse(first, last, boost::spirit::qi::double_, value))
    return std::nullopt;
  return static_cast<double>(static_cast<float>(value));
}

std::string doubleToText(double x) {
  const float f = static_cast<float>(x);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(f));
  return buf;
}

std::string int32ToText(int32_t v) { return std::to_string(v); }
std::string uint32ToText(uint32_t v) { return std::to_string(v); }
std::string uint64ToText(uint64_t v) { return std::to_string(v); }

namespace {
// Decimal digits only, an optional "-" when signed, leading zeros allowed,
// nothing else; the value must fit the type.
template <typename T>
std::optional<T> parseStrict(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (text.front() == '-') {
      negative = true;
      text.remove_prefix(1);
      if (text.empty()) return std::nullopt;
    }
  }
  using Wide = std::conditional_t<std::numeric_limits<T>::is_signed, int64_t, uint64_t>;
  const Wide limit = negative ? -static_cast<Wide>(std::numeric_limits<T>::min())
                              : static_cast<Wide>(std::numeric_limits<T>::max());
  // For 64-bit types the negated minimum does not fit; none is signed 64 here.
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Wide digit = static_cast<Wide>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(negative ? -value : value);
}
}  // namespace

std::optional<int32_t> parseInt32(std::string_view text) { return parseStrict<int32_t>(text); }
std::optional<uint32_t> parseUInt32(std::string_view text) { return parseStrict<uint32_t>(text); }
std::optional<uint64_t> parseUInt64(std::string_view text) { return parseStrict<uint64_t>(text); }

}  // namespace variables
