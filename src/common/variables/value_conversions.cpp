/*
 * Converts between doubles, integers and text. Doubles are range-tested before the cast, because
 * casting one that does not fit is undefined in C++, and the integer parsers turn an error code
 * into nullopt.
 */
#include "common/variables/value_conversions.h"

#include <boost/spirit/include/qi_parse.hpp>
#include <boost/spirit/include/qi_real.hpp>
#include <limits>

#include "common/text/number_conversions.h"

namespace variables {

namespace {
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;
}  // namespace

int32_t doubleToInt32(double x) {
  // The lower bound is open and one below INT32_MIN, since -2147483648.5 still truncates to
  // -2147483648. NaN fails both comparisons, so the negated test catches it.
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
    // 2^63 + 2048 leaves a rest of 2048 and comes back whole; from 2^64 up the result is 2^63.
    if (rest < kTwo63) return (uint64_t{1} << 63) + static_cast<uint64_t>(rest);
    return uint64_t{1} << 63;
  }
  return static_cast<uint64_t>(doubleToInt64(x));
}

std::optional<double> parseLeadingFloat(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  double value = 0.0;
  if (text.empty() || !boost::spirit::qi::parse(first, last, boost::spirit::qi::double_, value)) return std::nullopt;
  // The detour through float turns 0.1 into about 0.1000000015.
  return static_cast<double>(static_cast<float>(value));
}

std::string doubleToText(double x) { return strings::float_to_string(static_cast<float>(x)); }

namespace {
template <typename T>
std::optional<T> checked(T value, const std::error_code& ec) {
  // `ec` is a reference read here, after the parser argument has run, so the order of argument
  // evaluation does not matter.
  if (ec) return std::nullopt;
  return value;
}
}  // namespace

std::optional<int32_t> parseInt32(std::string_view text) {
  std::error_code ec;
  return checked(strings::to_int32(text, ec), ec);
}

std::optional<uint32_t> parseUInt32(std::string_view text) {
  std::error_code ec;
  return checked(strings::to_uint32(text, ec), ec);
}

std::optional<uint64_t> parseUInt64(std::string_view text) {
  std::error_code ec;
  return checked(strings::to_uint64(text, ec), ec);
}

}  // namespace variables
