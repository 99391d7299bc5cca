/*
 * Stateless helpers that work byte by byte. Trimming rests on trimView, which returns a view into
 * its input, so that text must outlive the result; trimString and splitAndTrim copy from it. The
 * statement cutter keeps its progress in the caller's position variable, which makes the loop the
 * caller's job. The build number is searched from the end of the text backwards.
 */
#include "common/text/custom_string_helpers.h"

#include <system_error>

#include "common/text/number_conversions.h"
#include "log/log.h"

namespace {
const char* const kChannel = "StringHelp";
}

std::string quoteString(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  quoted.append(text);
  quoted.push_back('\'');
  return quoted;
}

std::string_view unescapeSqlQuotes(std::string_view field, char* scratch) {
  if (field.find("''") == std::string_view::npos) return field;
  size_t written = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    // Copies the first quote of a pair and steps over the second: a''b gives a'b, and three quotes
    // in a row give two.
    scratch[written++] = field[i];
    if (field[i] == '\'' && i + 1 < field.size() && field[i + 1] == '\'') ++i;
  }
  return std::string_view(scratch, written);
}

std::string_view trimView(std::string_view text, std::string_view trimChars) {
  const size_t first = text.find_first_not_of(trimChars);
  if (first == std::string_view::npos) return std::string_view(text.data(), 0);
  const size_t last = text.find_last_not_of(trimChars);
  // Both ends are inclusive, hence the + 1: in "  ab " first is 2 and last is 3, which gives
  // length 2.
  return text.substr(first, last - first + 1);
}

std::string trimString(std::string_view text, std::string_view trimChars) {
  return std::string(trimView(text, trimChars));
}

std::vector<std::string> splitAndTrim(std::string_view text, char delimiter, std::string_view trim_chars) {
  KL3_ASSERT(trim_chars.find_first_of(delimiter) == std::string::npos, kChannel, "");
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(delimiter, start);
    std::string_view piece =
        text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
    if (!trim_chars.empty()) piece = trimView(piece, trim_chars);
    pieces.emplace_back(piece);
    // Tested after the piece is stored, so a trailing delimiter still yields an empty last piece:
    // "a,b," gives "a", "b" and "".
    if (found == std::string_view::npos) return pieces;
    start = found + 1;
  }
}

std::string joinStrings(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) joined.append(separator);
    joined.append(items[i]);
  }
  return joined;
}

std::string toLowerString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Plain range tests do not depend on the locale and leave the bytes of multi-byte UTF-8
    // characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The end marker equals npos, so it cannot collide with a real offset; a build with a 32-bit
// size_t stops here.
static_assert(kNoSqlStatement == std::string::npos);

std::string nextSqlStatement(const std::string& script, uint64_t& position) {
  if (position == kNoSqlStatement) return std::string();
  // For "a;b;" the calls return "a;" (position 2), "b;" (position 4) and then an empty text with
  // the end marker, while "a;" alone sets the marker in its first call.
  const size_t start = position;
  size_t at = start;
  for (;;) {
    at = script.find_first_of(";'", at);
    if (at == std::string::npos) {
      position = kNoSqlStatement;
      return start >= script.size() ? std::string() : script.substr(start);
    }
    if (script[at] == ';') break;
    // A quoted run: a ';' inside it belongs to the literal. A doubled quote
    // closes and reopens the run, which comes to the same.
    const size_t closing = script.find('\'', at + 1);
    if (closing == std::string::npos) {
      logMessage("Invalid SQL string detected: " + script, LOG_CRITICAL, kChannel, 0);
      position = kNoSqlStatement;
      return std::string();
    }
    at = closing + 1;
  }
  // A single statement ending in ';' is the whole script. After several,
  // the caller gets one more, empty, statement.
  position = (start == 0 && at + 1 == script.size()) ? kNoSqlStatement : at + 1;
  return script.substr(start, at + 1 - start);
}

uint64_t getBuildFromVersion(std::string_view version) {
  // Tried first so that the marker stands on the "M" and keeps it out of the number: "[Build:
  // 123M]" leaves "123".
  size_t marker = version.rfind("M]");
  if (marker == std::string_view::npos) marker = version.rfind(']');
  if (marker == std::string_view::npos) return 0;
  const size_t space = version.rfind(' ', marker);
  if (space == std::string_view::npos) return 0;
  std::error_code ec;
  const uint64_t build = strings::to_uint64(version.substr(space + 1, marker - space - 1), ec);
  return ec ? 0 : build;
}
