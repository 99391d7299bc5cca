/*
 * Checks the number parsers, the formatters and the error category behind their codes. runTable()
 * feeds rows of text to one parser and checks both the value and the std::error_code, including
 * that a success leaves the code it was given untouched. checkAgainstWideParse() covers far more
 * inputs by working out the expected result in a wider type. Together they pin which error wins
 * when a text is both too long and malformed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/text/number_conversions.h"

namespace {

using strings::number_error;

// Each row: input text, expected value (ignored on error), expected error
// (empty code: success).
template <typename T>
struct ParseCase {
  std::string text;
  T value;
  std::error_code error;
};

// Runs a table through one parser. Successful rows start from a code that
// already holds an unrelated error, which a success must leave in place;
// failing rows start clear and must come back with the expected code and 0.
template <typename T, typename Parser>
void runTable(const std::vector<ParseCase<T>>& table, Parser parse) {
  const std::error_code earlier = std::make_error_code(std::errc::io_error);
  for (const auto& c : table) {
    // A row without an error starts from the unrelated code, a row with one starts clear, so
    // neither can pass on a parser that leaves its result code wrong.
    std::error_code ec = c.error ? std::error_code() : earlier;
    const T got = parse(c.text.data(), c.text.size(), ec);
    if (c.error) {
      EXPECT_EQ(ec, c.error) << '"' << c.text << '"';
      EXPECT_EQ(got, T{0}) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(ec, earlier) << '"' << c.text << '"' << " got " << ec.message();
      EXPECT_EQ(got, c.value) << '"' << c.text << '"';
    }
  }
}

// An empty code converts to false, which is how runTable() recognises a row that must succeed.
const std::error_code kOk;
const std::error_code kInvalid = number_error::INVALID_STRING;
const std::error_code kOverflow = number_error::INTEGER_OVERFLOW;
const std::error_code kUnderflow = number_error::INTEGER_UNDERFLOW;

// The order of checks decides the error. In "999999999x" nine digits already exceed 214748364, the
// limit divided by ten, so the tenth character overflows whatever it is. In "1234567890x" the
// first nine digits stay below that, the tenth fits, and the x is then found invalid.
// "12345678901x" overflows at its eleventh digit before the x is reached.
TEST(NumberParse, Int32) {
  runTable<int32_t>(
      {
          {"0", 0, kOk},
          {"7", 7, kOk},
          {"2147483647", 2147483647, kOk},
          {"-2147483648", std::numeric_limits<int32_t>::min(), kOk},
          {"00000000002147483647", 2147483647, kOk},  // leading zeros never count
          {"0000", 0, kOk},
          {"-0", 0, kOk},
          {"-000", 0, kOk},
          {"-12", -12, kOk},
          {"2147483648", 0, kOverflow},
          {"-2147483649", 0, kUnderflow},
          {"9999999999", 0, kOverflow},
          {"999999999x", 0, kOverflow},  // limit checked before the character
          {"-999999999x", 0, kUnderflow},
          {"1234567890x", 0, kInvalid},
          {"12345678901x", 0, kOverflow},
          {"12345678901", 0, kOverflow},
          {"12a", 0, kInvalid},
          {"", 0, kInvalid},
          {"-", 0, kInvalid},
          {"+1", 0, kInvalid},
          {" 1", 0, kInvalid},
          {"1 ", 0, kInvalid},
          {"--1", 0, kInvalid},
          {"0x10", 0, kInvalid},
      },
      [](const char* t, size_t n, std::error_code& ec) { return strings::to_int32(t, n, ec); });
}

// Nineteen digits can still fit, so "1234567890123456789x" gets as far as its x and is invalid
// rather than too large.
TEST(NumberParse, Int64) {
  runTable<int64_t>(
      {
          {"9223372036854775807", std::numeric_limits<int64_t>::max(), kOk},
          {"-9223372036854775808", std::numeric_limits<int64_t>::min(), kOk},
          {"0009223372036854775807", std::numeric_limits<int64_t>::max(), kOk},
          {"-1", -1, kOk},
          {"9223372036854775808", 0, kOverflow},
          {"-9223372036854775809", 0, kUnderflow},
          {"99999999999999999999", 0, kOverflow},
          {"1234567890123456789x", 0, kInvalid},
          {"-", 0, kInvalid},
          {"", 0, kInvalid},
      },
      [](const char* t, size_t n, std::error_code& ec) { return strings::to_int64(t, n, ec); });
}

// Overflow shows in two ways: "65536" has the allowed prefix 6553 but a last digit above 5, while
// the prefix 6554 of "65540" is already too large. A minus sign is an invalid character here, so
// "-1" is not reported as an underflow.
TEST(NumberParse, Uint16) {
  runTable<uint16_t>(
      {
          {"65535", 65535, kOk},
          {"0065535", 65535, kOk},
          {"6553", 6553, kOk},
          {"0", 0, kOk},
          {"65536", 0, kOverflow},
          {"65540", 0, kOverflow},
          {"100000", 0, kOverflow},
          {"6553x", 0, kInvalid},
          {"-1", 0, kInvalid},
          {"-", 0, kInvalid},
          {"-0", 0, kInvalid},  // no sign on unsigned types
      },
      [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint16(t, n, ec); });
}

// The same two cases at this limit: "4294967296" fails on its last digit, "4294967300" on its
// prefix 429496730.
TEST(NumberParse, Uint32) {
  runTable<uint32_t>(
      {
          {"4294967295", 4294967295U, kOk},
          {"429496729", 429496729U, kOk},
          {"4294967296", 0, kOverflow},
          {"4294967300", 0, kOverflow},
          {"42949672950", 0, kOverflow},
          {"-1", 0, kInvalid},
          {"", 0, kInvalid},
      },
      [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint32(t, n, ec); });
}

// "1844674407370955161x" holds exactly the maximum divided by ten, so one more digit might fit and
// the x is judged as a character.
TEST(NumberParse, Uint64) {
  runTable<uint64_t>(
      {
          {"18446744073709551615", std::numeric_limits<uint64_t>::max(), kOk},
          {"1500000000", 1500000000ULL, kOk},
          {"18446744073709551616", 0, kOverflow},
          {"99999999999999999999", 0, kOverflow},
          {"1844674407370955161x", 0, kInvalid},
          {"", 0, kInvalid},
          {"+5", 0, kInvalid},
      },
      [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint64(t, n, ec); });
}

TEST(NumberParse, ReadsOnlyTheGivenLength) {
  // The text is not NUL-terminated at the length: "123" of "1234".
  const char text[] = {'1', '2', '3', '4'};
  std::error_code ec;
  EXPECT_EQ(strings::to_int32(text, 3, ec), 123);
  // Success does not touch the code, so it is still clear.
  EXPECT_FALSE(ec);
}

TEST(NumberFormat, Integers) {
  EXPECT_EQ(strings::int32_to_string(0), "0");
  // The minimum has no positive counterpart in int32_t, so a formatter cannot simply negate it.
  EXPECT_EQ(strings::int32_to_string(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(strings::uint32_to_string(4294967295U), "4294967295");
  EXPECT_EQ(strings::uint64_to_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(NumberFormat, FloatHasFourFractionDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.5f, "1.5000"}, {2.5f, "2.5000"}, {0.0f, "0.0000"}, {-0.25f, "-0.2500"}, {1e10f, "10000000000.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::float_to_string(c.value), c.text);
  // The largest float has 39 digits before the point; the point and four decimals add five
  // characters.
  EXPECT_EQ(strings::float_to_string(std::numeric_limits<float>::max()).size(), 39u + 5u);
}

TEST(NumberErrorCategory, NamesMessagesAndClasses) {
  const auto& cat = strings::number_error_category();
  EXPECT_STREQ(cat.name(), "com::korvalink::strings::number");
  // Standard error categories compare by address, so each call has to return the same object.
  EXPECT_EQ(&cat, &strings::number_error_category());
  const char* messages[] = {"Unknown error",     "INVALID_STRING",    "INTEGER_OVERFLOW",
                            "INTEGER_UNDERFLOW", "UNSUPPORTED_RADIX", "Unknown error"};
  // Codes 0 and 5 lie just outside the named ones and must give the fallback message.
  for (int code = 0; code <= 5; ++code) EXPECT_EQ(cat.message(code), messages[code]) << code;

  // Bad input maps to condition 2, the radix code to 3, anything else to 1.
  const int classes[] = {1, 2, 2, 2, 3, 1};
  for (int code = 0; code <= 5; ++code) {
    EXPECT_EQ(cat.default_error_condition(code), std::error_condition(classes[code], cat)) << code;
    EXPECT_TRUE(cat.equivalent(std::error_code(code, cat), classes[code])) << code;
  }
  // The comparison goes through the category, so callers can test for bad input as a class without
  // listing three codes.
  EXPECT_TRUE(std::error_code(number_error::INTEGER_OVERFLOW) == std::error_condition(2, cat));
  // Same value in another category is not equivalent.
  EXPECT_FALSE(cat.equivalent(std::error_code(2, strings::utf8_error_category()), 2));
}

}  // namespace

namespace {

// Pure digit texts (with an optional sign) must give exactly the value when
// it fits the type and a range error when it does not; the reference is a
// wider parse.
template <typename T, typename Parser>
void checkAgainstWideParse(const std::string& text, Parser parse) {
  std::error_code ec;
  const T got = parse(text.data(), text.size(), ec);
  const bool negative = !text.empty() && text[0] == '-';
  long double wide = 0;  // exact for the magnitudes below 2^64 used here
  for (char c : text) {
    if (c != '-') wide = wide * 10 + (c - '0');
  }
  if (negative) wide = -wide;
  // Both limits are included, so "-2147483648" must parse as an int32_t and "-2147483649" must
  // not.
  const bool fits = wide >= static_cast<long double>(std::numeric_limits<T>::min()) &&
                    wide <= static_cast<long double>(std::numeric_limits<T>::max());
  if (fits) {
    EXPECT_FALSE(ec) << text;
    EXPECT_EQ(static_cast<long double>(got), wide) << text;
  } else {
    EXPECT_EQ(ec, negative ? kUnderflow : kOverflow) << text;
  }
}

TEST(NumberParse, Uint16MatchesWideParseForAllShortTexts) {
  auto parse = [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint16(t, n, ec); };
  // Covers every text of up to six digits without leading zeros: 0 to 65535 must parse, the rest
  // must overflow.
  for (uint32_t v = 0; v < 1000000; ++v) {
    checkAgainstWideParse<uint16_t>(std::to_string(v), parse);
  }
}

TEST(NumberParse, Int32AndUint32MatchWideParseNearTheLimits) {
  auto parse32 = [](const char* t, size_t n, std::error_code& ec) { return strings::to_int32(t, n, ec); };
  auto parseU32 = [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint32(t, n, ec); };
  // The bases are the two type limits, ten times the int32_t limit, and the points where the text
  // grows from nine to ten and from ten to eleven digits. A distance of 1200 changes the prefix as
  // well as the last digit.
  for (int64_t base :
       {int64_t{2147483647}, int64_t{4294967295}, int64_t{21474836470}, int64_t{1000000000}, int64_t{9999999999}}) {
    for (int64_t d = -1200; d <= 1200; ++d) {
      const int64_t v = base + d;
      // No present base gets below zero; a small one would, and the line with the added minus
      // would then build "--".
      if (v < 0) continue;
      checkAgainstWideParse<int32_t>(std::to_string(v), parse32);
      checkAgainstWideParse<int32_t>("-" + std::to_string(v), parse32);
      checkAgainstWideParse<uint32_t>(std::to_string(v), parseU32);
    }
  }
}

}  // namespace
