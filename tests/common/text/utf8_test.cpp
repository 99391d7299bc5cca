/*
 * Covers the UTF-8 helpers from single code points up to whole strings: decoding, encoding,
 * counting, conversion to and from UTF-16, lower-casing and the error category behind them. Most
 * tests run tables that pair an input with its result and its std::error_code, because the
 * functions report failure through an error argument rather than by throwing. The case table is
 * checked for its structure as well as through sample letters. A closing loop sends every Unicode
 * scalar value through the encoder and decoder, and all but zero through UTF-16 as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "common/text/utf8_case_table.h"

namespace {

using strings::utf8_error;

// Comparing error codes includes the category, so success must leave a default, cleared code and
// not a zero in the UTF-8 category.
const std::error_code kOk;

TEST(Utf8Decode, Table) {
  // A lead byte that promises more bytes than are available gives BUFFER_TOO_SMALL: E2 announces
  // three, and two are there. A wrong byte gives INVALID_UTF8_STRING. Well-formed bytes may still
  // yield a forbidden value: ED A0 80 decodes to the surrogate D800, and F4 90 80 80 to 110000,
  // one past the Unicode limit. On failure no bytes count as used.
  const struct {
    std::string bytes;
    size_t available;
    size_t used;
    uint32_t codepoint;
    std::error_code error;
  } cases[] = {
      {"A", 1, 1, 0x41, kOk},
      {"\xC3\xA9", 2, 2, 0xE9, kOk},
      {"\xE2\x82\xAC", 3, 3, 0x20AC, kOk},
      {"\xF0\x9F\x98\x80", 4, 4, 0x1F600, kOk},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF, kOk},
      {std::string("\xC0\x80", 2), 2, 2, 0, kOk},  // overlong forms are taken
      {"\xE0\x80\x81", 3, 3, 1, kOk},
      {"", 0, 0, 0, utf8_error::BUFFER_TOO_SMALL},
      {"\xE2\x82", 2, 0, 0, utf8_error::BUFFER_TOO_SMALL},
      {"\xF0\x9F\x98", 3, 0, 0, utf8_error::BUFFER_TOO_SMALL},
      {"\xFC\x80", 2, 0, 0, utf8_error::INVALID_UTF8_STRING},  // 6-byte lead, cut off
      {"\xFF", 1, 0, 0, utf8_error::INVALID_UTF8_STRING},
      {"\x80", 1, 0, 0, utf8_error::INVALID_UTF8_STRING},
      {"\xF8\x88\x80\x80\x80", 5, 0, 0, utf8_error::INVALID_UTF8_STRING},
      {"\xC3\x28", 2, 0, 0, utf8_error::INVALID_UTF8_STRING},
      {"\xED\xA0\x80", 3, 0, 0, utf8_error::INVALID_UNICODE_CODEPOINT},
      {"\xF4\x90\x80\x80", 4, 0, 0, utf8_error::INVALID_UNICODE_CODEPOINT},
  };
  for (const auto& c : cases) {
    std::error_code ec = std::make_error_code(std::errc::io_error);  // cleared on entry
    uint32_t cp = 0xDEAD;
    const size_t used = strings::decode_utf8_codepoint(c.bytes.data(), c.available, cp, ec);
    // Prints the bytes in escaped form, as many of them are not valid text.
    const std::string label = testing::PrintToString(c.bytes);
    EXPECT_EQ(used, c.used) << label;
    EXPECT_EQ(ec, c.error) << label << " got " << ec.message();
    if (!c.error) {
      EXPECT_EQ(cp, c.codepoint) << label;
    }
  }
}

TEST(Utf8Encode, ShortestFormAndErrors) {
  // Each capacity is either enough or too small for the shortest form: 20AC needs three bytes and
  // fails with two. For 0x80 the upper bits give C0 + 2 = C2 and the lower six give 80.
  const struct {
    uint32_t codepoint;
    size_t capacity;
    std::string bytes;
    std::error_code error;
  } cases[] = {
      {0x0, 4, std::string(1, '\0'), kOk},
      {0x7F, 1, "\x7F", kOk},
      {0x80, 2, "\xC2\x80", kOk},
      {0x7FF, 4, "\xDF\xBF", kOk},
      {0x800, 3, "\xE0\xA0\x80", kOk},
      {0xFFFF, 3, "\xEF\xBF\xBF", kOk},
      {0x10000, 4, "\xF0\x90\x80\x80", kOk},
      {0x10FFFF, 4, "\xF4\x8F\xBF\xBF", kOk},
      {0x20AC, 2, "", utf8_error::BUFFER_TOO_SMALL},
      {0x41, 0, "", utf8_error::BUFFER_TOO_SMALL},
      {0xD800, 4, "", utf8_error::INVALID_UNICODE_CODEPOINT},
      {0xDFFF, 4, "", utf8_error::INVALID_UNICODE_CODEPOINT},
      {0x110000, 4, "", utf8_error::INVALID_UNICODE_CODEPOINT},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    char out[4] = {};
    const size_t n = strings::encode_utf8_codepoint(c.codepoint, out, c.capacity, ec);
    EXPECT_EQ(ec, c.error) << std::hex << c.codepoint;
    // A failed call must return 0, which makes this string empty and equal to the table's "".
    EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.codepoint;
  }
}

TEST(Utf8Length, CountsAndErrors) {
  // A zero byte inside the length is an error, but the count up to it is still returned; the other
  // errors return 0. The mixed row counts code points, not bytes: five letters, a space and one
  // emoji make 7.
  const struct {
    std::string text;
    size_t count;
    std::error_code error;
  } cases[] = {
      {"", 0, kOk},
      {"abc", 3, kOk},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", 7, kOk},
      {std::string("ab\0cd", 5), 2, utf8_error::INVALID_UTF8_STRING},  // count before the zero
      {"ab\xC3", 0, utf8_error::BUFFER_TOO_SMALL},
      {"ab\x80", 0, utf8_error::INVALID_UTF8_STRING},
      {"\xED\xB0\x80", 0, utf8_error::INVALID_UNICODE_CODEPOINT},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(strings::utf8_length(c.text.data(), c.text.size(), ec), c.count) << testing::PrintToString(c.text);
    EXPECT_EQ(ec, c.error) << testing::PrintToString(c.text);
    // Validity must agree with the length function's error, so text with an embedded zero is not
    // valid.
    EXPECT_EQ(strings::is_valid_utf8(c.text.data(), c.text.size()), !c.error);
  }
  std::error_code ec;
  // A null pointer is accepted together with length zero.
  EXPECT_EQ(strings::utf8_length(nullptr, 0, ec), 0u);
  EXPECT_FALSE(ec);
}

// Callers include the terminator in the count, so that it is compared too.
std::vector<char16_t> units(const char16_t* wide, size_t count) { return std::vector<char16_t>(wide, wide + count); }

TEST(Utf8ToWide, SurrogatePairAndTerminator) {
  std::error_code ec;
  const std::string text = "\xF0\x9F\x98\x80";
  strings::WideBuffer wide = strings::utf8_to_wide(text.c_str(), ec, 0, true);
  ASSERT_TRUE(wide);
  EXPECT_FALSE(ec);
  // 1F600 minus 10000 is F600; its upper ten bits (3D) go onto D800 and its lower ten (200) onto
  // DC00.
  EXPECT_EQ(units(wide.get(), 3), (std::vector<char16_t>{0xD83D, 0xDE00, 0}));
}

TEST(Utf8ToWide, LengthZeroByteAndErrors) {
  std::error_code ec;
  // Null in gives null out without an error, so a null result alone does not mean failure; the
  // error code decides.
  EXPECT_EQ(strings::utf8_to_wide(nullptr, ec), nullptr);
  EXPECT_FALSE(ec);

  // An explicit length: only those bytes count, the rest of the buffer is
  // never read.
  const char longer[] = "abcdef";
  strings::WideBuffer wide = strings::utf8_to_wide(longer, ec, 3);
  ASSERT_TRUE(wide);
  EXPECT_EQ(units(wide.get(), 4), (std::vector<char16_t>{'a', 'b', 'c', 0}));

  // A zero byte inside the text ends the result.
  const std::string withZero("a\0b", 3);
  wide = strings::utf8_to_wide(withZero.data(), ec, withZero.size());
  ASSERT_TRUE(wide);
  EXPECT_EQ(units(wide.get(), 2), (std::vector<char16_t>{'a', 0}));

  // A sequence cut off by the end meets the terminating zero, which is not a
  // continuation byte; the caller's buffer past the length is not read.
  const char cut[] = {'a', '\xE2', '\x82', '\xAC'};
  // The single-codepoint decoder reports BUFFER_TOO_SMALL for such a cut sequence, so the two
  // functions differ here.
  EXPECT_EQ(strings::utf8_to_wide(cut, ec, 3), nullptr);
  EXPECT_EQ(ec, utf8_error::INVALID_UTF8_STRING);

  const std::string surrogate = "\xED\xA0\x80";
  EXPECT_EQ(strings::utf8_to_wide(surrogate.c_str(), ec), nullptr);
  EXPECT_EQ(ec, utf8_error::INVALID_UNICODE_CODEPOINT);
}

TEST(WideToUtf8, RoundTripAndBadSurrogates) {
  std::error_code ec;
  const std::string text = "K\xC3\xB6rv \xE2\x82\xAC \xF0\x9F\x98\x80";
  // The inner conversion returns an empty string on failure, so an error there shows up as a text
  // mismatch even though both calls share one error code.
  EXPECT_EQ(strings::wide_to_utf8_string(strings::utf8_to_wstring(text, ec).c_str(), ec), text);
  EXPECT_FALSE(ec);

  EXPECT_EQ(strings::wide_to_utf8(nullptr, ec), nullptr);
  EXPECT_FALSE(ec);

  // The four cases are a low surrogate on its own, a high one at the end of the text, a high one
  // followed by a letter, and a pair in the wrong order.
  const std::u16string bad[] = {u"a\xDC00", std::u16string{0xD83D}, std::u16string{0xD83D, 'x'},
                                std::u16string{0xDE00, 0xD83D}};
  for (const auto& w : bad) {
    EXPECT_EQ(strings::wide_to_utf8(w.c_str(), ec), nullptr);
    EXPECT_EQ(ec, utf8_error::INVALID_UTF16_STRING);
    EXPECT_EQ(strings::wide_to_utf8_string(w.c_str(), ec), "");
    EXPECT_EQ(ec, utf8_error::INVALID_UTF16_STRING);
  }

  EXPECT_EQ(strings::utf8_to_wstring("a\xFF", ec), u"");
  EXPECT_EQ(ec, utf8_error::INVALID_UTF8_STRING);
}

// Passes the explicit size, so zero bytes in the text reach the function.
std::string lower(const std::string& text, std::error_code& ec) {
  return strings::utf8_to_lower(text.data(), text.size(), ec);
}

TEST(Utf8ToLower, CaseTableRows) {
  // Only letters listed in the case table change; any other character must come through with its
  // bytes untouched.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyZ", "abc xyz"},
      {"I", "i"},                                // never the dotless i
      {"\xC3\x84", "\xC3\xA4"},                  // A with diaeresis
      {"\xC6\x8E", "\xC9\x98"},                  // U+018E -> U+0258
      {"\xCE\xA3", "\xCF\x83"},                  // capital sigma -> small sigma
      {"\xD0\x96", "\xD0\xB6"},                  // Cyrillic Zhe
      {"\xE1\x82\xA0", "\xE1\x83\x90"},          // Georgian U+10A0 -> U+10D0
      {"\xE1\x83\x85", "\xE1\x83\xB5"},          // U+10C5 -> U+10F5
      {"\xE2\x92\xB6", "\xE2\x93\x90"},          // circled A
      {"\xEF\xBC\xBA", "\xEF\xBD\x9A"},          // fullwidth Z
      {"\xE2\x85\xA0", "\xE2\x85\xA0"},          // Roman numeral one stays
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},          // Kelvin sign stays
      {"\xD4\x80", "\xD4\x80"},                  // Cyrillic Supplement stays
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80"},  // outside the BMP stays
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(lower(c.in, ec), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_FALSE(ec);
  }
}

TEST(Utf8ToLower, ZeroBytesAndPartialResult) {
  std::error_code ec;
  // Unlike the conversion to UTF-16, lower-casing goes on past a zero byte.
  EXPECT_EQ(lower(std::string("A\0B", 3), ec), std::string("a\0b", 3));
  EXPECT_FALSE(ec);

  // On an error the part already lowered is returned along with the code. The literal is split
  // because C and D are hex digits and would otherwise be read as part of the \xFF escape; the
  // same goes for the B below.
  EXPECT_EQ(lower("AB\xFF"
                  "CD",
                  ec),
            "ab");
  EXPECT_EQ(ec, utf8_error::INVALID_UTF8_STRING);

  EXPECT_EQ(lower("A\xED\xA0\x80"
                  "B",
                  ec),
            "a");
  EXPECT_EQ(ec, utf8_error::INVALID_UNICODE_CODEPOINT);
}

TEST(Utf8CaseTable, ShapeOfTheTable) {
  using namespace strings::detail;
  // Both arrays hold one element more than the number of pairs, a zero that marks the end.
  EXPECT_EQ(kCapitalLetters[kCaseTablePairs], 0u);
  EXPECT_EQ(kSmallLetters[kCaseTablePairs], 0u);

  struct Block {
    uint32_t first, last;
    size_t count;
  };
  // The counts are rows whose capital falls in the range, so a capital listed twice counts twice.
  // Adding or removing a pair means changing its block here.
  const Block blocks[] = {
      {0x0000, 0x007F, 27},  {0x0080, 0x00FF, 30},  {0x0100, 0x017F, 62}, {0x0180, 0x024F, 71},
      {0x0370, 0x03FF, 40},  {0x0400, 0x04FF, 110}, {0x0530, 0x058F, 38}, {0x10A0, 0x10FF, 38},
      {0x1E00, 0x1EFF, 120}, {0x1F00, 0x1FFF, 78},  {0x24B6, 0x24CF, 26}, {0xFF21, 0xFF3A, 26},
  };
  size_t inBlocks = 0;
  for (const Block& b : blocks) {
    size_t count = 0;
    for (size_t i = 0; i < kCaseTablePairs; ++i) {
      if (kCapitalLetters[i] >= b.first && kCapitalLetters[i] <= b.last) ++count;
    }
    EXPECT_EQ(count, b.count) << std::hex << b.first;
    inBlocks += count;
  }
  // The ranges do not overlap, so an equal sum proves that no capital lies outside them. The
  // counts above add up to 666.
  EXPECT_EQ(inBlocks, kCaseTablePairs);
  for (size_t i = 0; i < kCaseTablePairs; ++i) {
    // A zero among the pairs would look like the end mark, and a row that maps a letter to itself
    // would do nothing.
    EXPECT_NE(kCapitalLetters[i], 0u) << i;
    EXPECT_NE(kSmallLetters[i], kCapitalLetters[i]) << i;
  }
}

TEST(Utf8ErrorCategory, NamesMessagesAndClasses) {
  const auto& cat = strings::utf8_error_category();
  EXPECT_STREQ(cat.name(), "com::korvalink::strings::utf8");
  // Both arrays are indexed by the error code. Codes 0 and 9 lie outside the named errors and fall
  // back to "Unknown error" and class 1.
  const char* messages[] = {"Unknown error",        "INVALID_UTF8_STRING",       "INVALID_WIDE_STRING",
                            "INVALID_LOCAL_STRING", "INVALID_UNICODE_CODEPOINT", "INVALID_UTF16_STRING",
                            "INVALID_ICONV_DESCR",  "BUFFER_TOO_SMALL",          "UNREACHABLE_CODE_REACHED",
                            "Unknown error"};
  const int classes[] = {1, 2, 2, 2, 2, 2, 3, 3, 3, 1};
  for (int code = 0; code <= 9; ++code) {
    EXPECT_EQ(cat.message(code), messages[code]) << code;
    EXPECT_EQ(cat.default_error_condition(code), std::error_condition(classes[code], cat)) << code;
    EXPECT_TRUE(cat.equivalent(std::error_code(code, cat), classes[code])) << code;
    // Picks a class that is certainly wrong for this code, to show that equivalence is not granted
    // to just any condition.
    EXPECT_FALSE(cat.equivalent(std::error_code(code, cat), classes[code] == 1 ? 2 : 1)) << code;
  }
}

}  // namespace

namespace {

TEST(Utf8RoundTrip, EveryScalarValue) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and the encoder refuses them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char buffer[4];
    std::error_code ec;
    const size_t n = strings::encode_utf8_codepoint(cp, buffer, sizeof buffer, ec);
    ASSERT_NE(n, 0u) << std::hex << cp;
    uint32_t back = 0;
    // Decoding gets exactly the n bytes written, so it must use them all, neither fewer nor more.
    ASSERT_EQ(strings::decode_utf8_codepoint(buffer, n, back, ec), n) << std::hex << cp;
    ASSERT_EQ(back, cp);
    // Zero would end the wide text at once, so it takes part in the byte round trip only.
    if (cp == 0) continue;
    const std::u16string wide = strings::utf8_to_wstring(std::string(buffer, n), ec);
    ASSERT_FALSE(ec) << std::hex << cp;
    // Values below 10000 fit one UTF-16 unit; those above need a surrogate pair.
    ASSERT_EQ(wide.size(), cp < 0x10000 ? 1u : 2u) << std::hex << cp;
    ASSERT_EQ(strings::wide_to_utf8_string(wide.c_str(), ec), std::string(buffer, n));
  }
}

}  // namespace
