#pragma once
// The fixed conversion rules between the six property types. Every text and
// double conversion goes through single precision so that a value reads back
// the way it was written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace variables {

// Truncation toward zero; out of range and NaN give INT32_MIN.
int32_t doubleToInt32(double x);
// Truncation toward zero; out of range and NaN give INT64_MIN.
int64_t doubleToInt64(double x);
// Values from 2^63 up keep their unsigned meaning; below that the signed
// truncation is taken as unsigned (so -1.0 gives all ones).
uint64_t doubleToUInt64(double x);

// The longest leading real number (sign, digits, fraction, exponent, or the
// NaN and infinity spellings); no leading blanks; rest of the text ignored.
// The result is rounded to single precision.
std::optional<double> parseLeadingFloat(std::string_view text);

// Single precision, four fraction digits.
std::string doubleToText(double x);

// The strict decimal parsers of namespace strings on the whole text, with
// nullopt for any failure.
std::optional<int32_t> parseInt32(std::string_view text);
std::optional<uint32_t> parseUInt32(std::string_view text);
std::optional<uint64_t> parseUInt64(std::string_view text);

}  // namespace variables
