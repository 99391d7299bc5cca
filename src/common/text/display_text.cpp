/*
 * Walks UTF-8 one sequence at a time and decides by code point what to cut, drop or trim. The
 * three public functions share decodeStrict, whose returned length moves their read position and
 * whose 0 makes them give up in their own way: utf8Substr falls back to a byte cut,
 * checkDisplayText keeps the unread rest, and trimDisplayText removes just the leading blanks seen
 * so far. The two in-place functions work with byte offsets into the caller's string and shorten
 * it at the end, so those offsets stay valid during the walk.
 */
#include "common/text/display_text.h"

#include <cstring>

#include "log/log.h"

namespace {

// Decodes one sequence at text[pos] under the strict rules. Returns its
// length, or 0 when it is malformed.
size_t decodeStrict(const std::string& text, size_t pos, bool refuseSurrogates, uint32_t& cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t available = text.size() - pos;
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed bounds refuse values that have a shorter form: E0 80 would start a value below
    // 0x800, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && refuseSurrogates) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before s[1] is read; a sequence cut off by the end of the text counts as malformed.
  if (available < length) return 0;
  if (s[1] < low || s[1] > high) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  cp = value;
  return length;
}

// TAB, LF and CR are decided first because the general test below 0x20 would remove them whatever
// the rules say.
bool isRemovedAscii(unsigned char c, DisplayTextRules rules) {
  if (c == '\t') return rules.stripTabs;
  if (c == '\n' || c == '\r') return rules.stripNewlines;
  return c < 0x20 || c == 0x7F;
}

bool isKeptEmoji(uint32_t cp) {
  return (cp >= 0x1F1E6 && cp <= 0x1F1FF) || (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F680 && cp <= 0x1F6FF) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF);
}

bool isRemovedCodepoint(uint32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0x200E || cp == 0x200F) return true;
  // This range includes the line and paragraph separators U+2028 and U+2029, which go even when
  // the rules keep newlines.
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFF) return true;
  return cp > 0xFFFF && !isKeptEmoji(cp);
}

// LF and CR are not blanks here, so a newline at either edge stops the trim on that side.
bool isBlank(uint32_t cp) {
  switch (cp) {
    case 0x20:
    case 0x09:
    case 0xA0:
    case 0x115F:
    case 0x1160:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x2060:
    case 0x2063:
    case 0x2800:
    case 0x3000:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      return (cp >= 0x2000 && cp <= 0x200D) || (cp >= 0x206A && cp <= 0x206F);
  }
}

}  // namespace

std::string utf8Substr(const std::string& text, uint64_t count) {
  // A code point takes at least one byte, so such a count covers the whole text and nothing needs
  // decoding.
  if (count >= text.size()) return text;
  size_t pos = 0;
  for (uint64_t taken = 0; taken < count && pos < text.size(); ++taken) {
    uint32_t cp;
    const size_t length = decodeStrict(text, pos, false, cp);
    if (length == 0) {
      logMessage("Invalid UTF-8 string passed to function, using std::string::substr", LOG_WARNING, "StringHelp", 0);
      return text.substr(0, count);
    }
    pos += length;
  }
  return text.substr(0, pos);
}

ResultCode checkDisplayText(std::string& text, DisplayTextRules rules) {
  // Compacts in one pass: `write` trails `read` by the bytes removed so far.
  size_t read = 0;
  size_t write = 0;
  ErrorCode result = ERROR_ok;
  while (read < text.size()) {
    const auto c = static_cast<unsigned char>(text[read]);
    size_t length = 1;
    bool remove;
    if (c < 0x80) {
      remove = isRemovedAscii(c, rules);
    } else {
      uint32_t cp;
      length = decodeStrict(text, read, true, cp);
      if (length == 0) {
        result = ERROR_invalid_parameter;
        break;
      }
      remove = isRemovedCodepoint(cp);
    }
    if (!remove) {
      // The ranges can overlap, as when a three-byte character moves back by one removed byte, so
      // memcpy would not do.
      if (write != read) std::memmove(&text[write], &text[read], length);
      write += length;
    }
    read += length;
  }
  // What follows a malformed sequence stays as it was.
  if (write != read) {
    // After a full pass this moves zero bytes; after a break it closes the gap in front of the
    // malformed sequence. For 'a', 0x01, 'b' the pass ends with read 3 and write 2, and the size
    // drops from 3 to 2.
    std::memmove(&text[write], &text[read], text.size() - read);
    text.resize(text.size() - (read - write));
  }
  return result;
}

ResultCode trimDisplayText(std::string& text) {
  size_t pos = 0;
  size_t contentStart = std::string::npos;  // where the first non-blank starts
  size_t contentEnd = 0;                    // where the last non-blank ends
  while (pos < text.size()) {
    uint32_t cp;
    const size_t length = decodeStrict(text, pos, false, cp);
    if (length == 0) {
      text.erase(0, contentStart == std::string::npos ? pos : contentStart);
      return ERROR_invalid_parameter;
    }
    if (!isBlank(cp)) {
      if (contentStart == std::string::npos) contentStart = pos;
      contentEnd = pos + length;
    }
    pos += length;
  }
  if (contentStart == std::string::npos) {
    text.clear();
  } else {
    // The tail goes first because contentEnd counts from the untrimmed start. For "  ab " the
    // bounds are 2 and 4: resizing gives "  ab", erasing gives "ab".
    text.resize(contentEnd);
    text.erase(0, contentStart);
  }
  return ERROR_ok;
}
