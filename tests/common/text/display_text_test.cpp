/*
 * Checks the helpers that cut, clean and trim UTF-8 display text. Each table row holds raw bytes,
 * the expected bytes and the expected outcome, and the cleaning and trimming helpers change their
 * argument in place. The three differ on malformed input: utf8Substr() falls back to bytes and
 * logs a warning, while the other two return an error and keep what they had done so far. A
 * RecordingLogSink catches the warnings.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/recording_log_sink.h"
#include "common/text/display_text.h"

namespace {

// A text of n bytes holds at most n code points, so a count of n or more returns the input without
// decoding it. Below that, malformed bytes make the count one of bytes: three bytes of "a", 0xFF,
// "bcdef" end after the "b".
TEST(Utf8Substr, CutsByCodePoints) {
  const struct {
    std::string text;
    uint64_t count;
    std::string result;
    size_t warnings;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9", 0},
      {"h\xC3\xA9llo", 0, "", 0},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80", 0},
      {"abc", 3, "abc", 0},
      {"\xFF\xFE\xFD\xFC\xFB\xFA", 10, "\xFF\xFE\xFD\xFC\xFB\xFA", 0},  // count >= bytes: unchecked
      {"a\xFF"
       "bcdef",
       3,
       "a\xFF"
       "b",
       1},                                         // bytes instead
      {"\xC0\x80xyz", 2, "\xC0\x80", 1},           // overlong is malformed
      {"ab\xED\xA0\x80", 3, "ab\xED\xA0\x80", 0},  // surrogate accepted
  };
  for (const auto& c : cases) {
    // A new sink for each row, so warnings from earlier rows are not counted.
    RecordingLogSink sink;
    EXPECT_EQ(utf8Substr(c.text, c.count), c.result) << testing::PrintToString(c.text);
    // Has to stop the test on a mismatch, since lines[0] is read next.
    ASSERT_EQ(sink.lines.size(), c.warnings) << testing::PrintToString(c.text);
    if (c.warnings) {
      EXPECT_EQ(sink.lines[0].text, "Invalid UTF-8 string passed to function, using std::string::substr");
      EXPECT_EQ(sink.lines[0].level, LOG_WARNING);
      EXPECT_EQ(sink.lines[0].channel, "StringHelp");
    }
  }
}

// Line breaks and tabs go only when their flag is set; other control and invisible characters go
// regardless. The row with an explicit length of 11 has ten characters plus the literal's closing
// NUL, so two NULs must disappear. Surrogates are malformed here, although utf8Substr() and
// trimDisplayText() accept them.
TEST(CheckDisplayText, Table) {
  const struct {
    std::string in;
    bool stripNewlines;
    bool stripTabs;
    std::string out;
    ErrorCode result;
  } cases[] = {
      {"a\tb\r\nc", false, false, "a\tb\r\nc", ERROR_ok},
      {"a\tb\r\nc", true, true, "abc", ERROR_ok},
      {"a\tb\r\nc", true, false, "a\tbc", ERROR_ok},
      {"a\tb\r\nc", false, true, "ab\r\nc", ERROR_ok},
      {std::string("a\0\x01\x08\x0B\x0C\x0E\x1F\x7F"
                   "b",
                   11),
       false, false, "ab", ERROR_ok},
      {" ~!", true, true, " ~!", ERROR_ok},
      {"na\xE2\x80\x8Eme", true, true, "name", ERROR_ok},              // U+200E
      {"\xC2\x80\xC2\x9F\xC2\xA0", true, true, "\xC2\xA0", ERROR_ok},  // C1 controls only
      {"\xE2\x80\xA8\xE2\x80\xAE\xE2\x80\xAF", true, true, "\xE2\x80\xAF", ERROR_ok},
      {"\xEF\xBF\xB8\xEF\xBF\xB9\xEF\xBF\xBF", true, true, "\xEF\xBF\xB8", ERROR_ok},
      // U+1F600 kept; U+1F700, U+E0001 removed; U+FFFD (a specials character) removed.
      {"\xF0\x9F\x98\x80\xF0\x9F\x9C\x80\xF3\xA0\x80\x81\xEF\xBF\xBD", true, true, "\xF0\x9F\x98\x80", ERROR_ok},
      {"\xF0\x9F\x87\xA6\xF0\x9F\x8C\x80\xF0\x9F\x9A\x80\xF0\x9F\xA4\x80", true, true,
       "\xF0\x9F\x87\xA6\xF0\x9F\x8C\x80\xF0\x9F\x9A\x80\xF0\x9F\xA4\x80", ERROR_ok},
      {"\xF0\x9F\x87\xA5\xF0\x9F\xA8\x80", true, true, "", ERROR_ok},  // just outside
      {"abc\xC0", true, true, "abc\xC0", ERROR_invalid_parameter},
      // Cleaned up to the malformed sequence, left alone after it.
      {"a\tb\xED\xA0\x80\tc", true, true, "ab\xED\xA0\x80\tc", ERROR_invalid_parameter},
      {"\xE0\x9F\xBF", false, false, "\xE0\x9F\xBF", ERROR_invalid_parameter},  // overlong
      {"\xF4\x90\x80\x80", false, false, "\xF4\x90\x80\x80", ERROR_invalid_parameter},
      {"\xE2\x82", false, false, "\xE2\x82", ERROR_invalid_parameter},  // cut off
      {"", true, true, "", ERROR_ok},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(checkDisplayText(text, {.stripNewlines = c.stripNewlines, .stripTabs = c.stripTabs}), c.result)
        << testing::PrintToString(c.in);
    // Compared on errors too, because the text is already partly cleaned by then.
    EXPECT_EQ(text, c.out) << testing::PrintToString(c.in);
  }
}

// Trimming works from the front first, so an error can leave a half-trimmed text: " a ", 0xFF, " "
// loses its leading blank but keeps the trailing one. A text of nothing but blanks becomes empty
// and is no error.
TEST(TrimDisplayText, Table) {
  const struct {
    std::string in;
    std::string out;
    ErrorCode result;
  } cases[] = {
      {"\xE3\x80\x80name\xC2\xA0 ", "name", ERROR_ok},  // U+3000 ... U+00A0, space
      {" \t\xE2\x80\x8B\xEF\xBB\xBF", "", ERROR_ok},    // blanks only
      {"", "", ERROR_ok},
      {"a b", "a b", ERROR_ok},
      {" a\xE2\x80\x80"
       "b\xE3\x85\xA4",
       "a\xE2\x80\x80"
       "b",
       ERROR_ok},                                    // inner blank kept
      {"\xE2\xA0\x80x\xEF\xBE\xA0", "x", ERROR_ok},  // U+2800, U+FFA0
      {" \xED\xA0\x80 ", "\xED\xA0\x80", ERROR_ok},  // surrogate accepted
      {"  \xFFx  ", "\xFFx  ", ERROR_invalid_parameter},
      {" a \xFF ", "a \xFF ", ERROR_invalid_parameter},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(trimDisplayText(text), c.result) << testing::PrintToString(c.in);
    EXPECT_EQ(text, c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
