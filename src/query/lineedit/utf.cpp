/*
 * Converts between UTF-8 and UTF-32 one character at a time, with the whole-text functions looping
 * over the single-character ones. Decoding reports a cut-off sequence apart from a bad one, so a
 * caller that gets its bytes piecemeal can wait for more.
 */
#include "query/lineedit/utf.h"

namespace Linenoise {

Utf8Result decodeUtf8(std::string_view bytes, char32_t& character, std::size_t& used) {
  if (bytes.empty()) return Utf8Result::incomplete;
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(0);
  if (lead < 0x80) {
    character = lead;
    used = 1;
    return Utf8Result::ok;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // Starting at C2 leaves out C0 and C1, which could only encode characters that fit in one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return Utf8Result::illegal;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Bytes that are present are checked before a missing one is reported, so a bad second byte is
    // illegal even when the third has not come.
    if (i >= bytes.size()) return Utf8Result::incomplete;
    const uint8_t next = at(i);
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (i == 1) {
      // The second byte's range is narrowed against overlong forms (E0, F0), surrogates (ED) and
      // values above 0x10FFFF (F4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (next < low || next > high) return Utf8Result::illegal;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
  character = value;
  used = length;
  return Utf8Result::ok;
}

std::u32string utf8ToUtf32(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    char32_t character = 0;
    std::size_t used = 0;
    if (decodeUtf8(text, character, used) == Utf8Result::ok) {
      out.push_back(character);
      text.remove_prefix(used);
    } else {
      // Dropping only the first byte lets decoding resume inside the failed sequence: E2 82 41
      // loses two bytes and keeps the A.
      text.remove_prefix(1);
    }
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf32ToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) appendUtf8(out, c);
  return out;
}

}  // namespace Linenoise
