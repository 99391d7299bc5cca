/*
 * Converts text between UTF-8 and UTF-16, counts and validates it, and lowercases it, one code
 * point at a time. The loops that read UTF-8 go through decode_utf8_codepoint and the ones that
 * write it through encode_utf8_codepoint, so both directions accept the same range of code points.
 * A step of 0 means failure, with the reason already in `ec`; the loops stop there and leave that
 * code for their caller. No state is shared between calls.
 */
#include "common/text/utf8.h"

#include <cstring>

#include "common/text/utf8_case_table.h"

namespace strings {
namespace {

bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
bool isValidScalar(uint32_t cp) { return !isSurrogate(cp) && cp <= 0x10FFFF; }

// For a lead byte the result classifies the sequence: 0 is a single-byte character, 1 is a
// continuation byte that cannot start one, and 2 to 4 is the sequence length in bytes.
int leadingOnes(unsigned char byte) {
  int n = 0;
  while (n < 8 && (byte & (0x80u >> n))) ++n;
  return n;
}

// A linear walk that ends at the 0 entry, so U+0000 can never match and comes back unchanged, like
// any code point without a pair.
uint32_t lowerCodepoint(uint32_t cp) {
  for (size_t i = 0; detail::kCapitalLetters[i] != 0; ++i) {
    if (detail::kCapitalLetters[i] == cp) return detail::kSmallLetters[i];
  }
  return cp;
}

}  // namespace

size_t decode_utf8_codepoint(const char* text, size_t available, uint32_t& codepoint, std::error_code& ec) noexcept {
  ec.clear();
  if (available == 0) {
    ec = utf8_error::BUFFER_TOO_SMALL;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = bytes[0];
  if (lead == 0xFF) {
    ec = utf8_error::INVALID_UTF8_STRING;
    return 0;
  }
  const int n = leadingOnes(lead);
  if (available < static_cast<size_t>(n)) {
    // A lead byte with more than four ones is wrong however many bytes follow, so it is not
    // reported as a cut-off sequence.
    ec = n > 4 ? utf8_error::INVALID_UTF8_STRING : utf8_error::BUFFER_TOO_SMALL;
    return 0;
  }
  if (n == 0) {
    codepoint = lead;
    return 1;
  }
  if (n == 1 || n > 4) {
    ec = utf8_error::INVALID_UTF8_STRING;
    return 0;
  }
  // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
  // For E2 82 AC, n is 3 and the mask 0x0F: the value goes 0x2, 0x82, 0x20AC.
  uint32_t value = lead & (0x7Fu >> n);
  for (int i = 1; i < n; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) {
      ec = utf8_error::INVALID_UTF8_STRING;
      return 0;
    }
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // The bit patterns alone also admit surrogates (ED A0 80 is U+D800) and four-byte values up to
  // 0x1FFFFF, so the range is checked on the finished value.
  if (!isValidScalar(value)) {
    ec = utf8_error::INVALID_UNICODE_CODEPOINT;
    return 0;
  }
  codepoint = value;
  return static_cast<size_t>(n);
}

size_t encode_utf8_codepoint(uint32_t cp, char* out, size_t capacity, std::error_code& ec) noexcept {
  ec.clear();
  if (!isValidScalar(cp)) {
    ec = utf8_error::INVALID_UNICODE_CODEPOINT;
    return 0;
  }
  const size_t needed = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (capacity < needed) {
    ec = utf8_error::BUFFER_TOO_SMALL;
    return 0;
  }
  auto* o = reinterpret_cast<unsigned char*>(out);
  switch (needed) {
    case 1:
      o[0] = static_cast<unsigned char>(cp);
      break;
    case 2:
      o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    default:
      o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
  }
  return needed;
}

size_t utf8_length(const char* text, size_t length, std::error_code& ec) noexcept {
  ec.clear();
  if (text == nullptr || length == 0) return 0;
  size_t count = 0;
  size_t pos = 0;
  while (pos < length) {
    uint32_t cp = 0;
    const size_t used = decode_utf8_codepoint(text + pos, length - pos, cp, ec);
    if (used == 0) return 0;
    if (cp == 0) {
      ec = utf8_error::INVALID_UTF8_STRING;
      return count;
    }
    ++count;
    pos += used;
  }
  return count;
}

bool is_valid_utf8(const char* text, size_t length) noexcept {
  std::error_code ec;
  utf8_length(text, length, ec);
  return !ec;
}

WideBuffer utf8_to_wide(const char* text, std::error_code& ec, size_t length, bool shrink) {
  ec.clear();
  if (text == nullptr) return nullptr;
  // Length 0 means "measure it", so a caller holding an empty range that is not zero-terminated
  // must not pass it here.
  if (length == 0) length = std::strlen(text);

  // One unit per input byte is enough: sequences of one to three bytes become one unit, four bytes
  // become two. The extra unit holds the terminator.
  const size_t capacity = length + 1;
  WideBuffer out(static_cast<char16_t*>(std::malloc(capacity * sizeof(char16_t))));
  if (!out) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }

  // The conversion runs up to and including a terminating zero after the
  // text. The caller's buffer need not hold that zero (a length was given),
  // so the last sequences are decoded from a copy that carries it.
  size_t pos = 0;
  size_t used = 0;
  for (;;) {
    const size_t remaining = length - pos;
    uint32_t cp = 0;
    size_t step;
    if (remaining >= 4) {
      step = decode_utf8_codepoint(text + pos, remaining + 1, cp, ec);
    } else {
      // At most three text bytes are left, so the zeroed array supplies the terminator. That zero
      // counts as available: E2 82 at the end fails as INVALID_UTF8_STRING because the zero is no
      // continuation byte, while E2 alone is still BUFFER_TOO_SMALL.
      char tail[5] = {};
      std::memcpy(tail, text + pos, remaining);
      step = decode_utf8_codepoint(tail, remaining + 1, cp, ec);
    }
    if (step == 0) return nullptr;

    const size_t units = cp < 0x10000 ? 1 : 2;
    if (capacity - used < units) {
      ec = utf8_error::BUFFER_TOO_SMALL;
      return nullptr;
    }
    if (units == 1) {
      out[used++] = static_cast<char16_t>(cp);
    } else {
      // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and the low ten bits are 0x200. The low
      // half needs no subtraction because 0x10000 has no bits there.
      out[used++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out[used++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    // Tested after the store, so the output is already terminated when the loop ends.
    if (cp == 0) break;
    pos += step;
  }

  if (shrink && used < capacity) {
    void* smaller = std::realloc(out.get(), used * sizeof(char16_t));
    if (smaller != nullptr) {
      // A successful realloc has already disposed of the old block, so ownership is dropped
      // without freeing it. If realloc fails, the old block is still valid and is returned at its
      // full size.
      out.release();
      out.reset(static_cast<char16_t*>(smaller));
    }
  }
  return out;
}

Utf8Buffer wide_to_utf8(const char16_t* text, std::error_code& ec) {
  ec.clear();
  if (text == nullptr) return nullptr;
  size_t units = 0;
  while (text[units] != 0) ++units;

  const size_t capacity = units * 4 + 1;
  Utf8Buffer out(static_cast<char*>(std::malloc(capacity)));
  if (!out) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  size_t written = 0;
  for (size_t i = 0;; ++i) {
    uint32_t cp = text[i];
    if (isSurrogate(cp)) {
      const uint32_t low = text[i + 1];  // the terminator at worst
      // A high surrogate must come first and a low one must follow; a lone low surrogate is caught
      // by the first test.
      if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        ec = utf8_error::INVALID_UTF16_STRING;
        return nullptr;
      }
      // Reverses the split in utf8_to_wide: D83D DE00 gives 0xF400 | 0x200, plus 0x10000, which is
      // 0x1F600.
      cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
      ++i;
    }
    const size_t step = encode_utf8_codepoint(cp, out.get() + written, capacity - written, ec);
    if (step == 0) return nullptr;
    written += step;
    if (cp == 0) break;
  }
  return out;
}

std::u16string utf8_to_wstring(const std::string& text, std::error_code& ec) {
  if (text.empty()) {
    ec.clear();
    return std::u16string();
  }
  WideBuffer wide = utf8_to_wide(text.c_str(), ec, text.size());
  if (!wide) return std::u16string();
  // Built from a zero-terminated array, so the string stops at the first zero even if `text`
  // continues after it.
  return std::u16string(wide.get());
}

std::string wide_to_utf8_string(const char16_t* text, std::error_code& ec) {
  Utf8Buffer utf8 = wide_to_utf8(text, ec);
  // Null input also ends here with `ec` clear, so only `ec` tells a failure from an empty result.
  if (!utf8) return std::string();
  return std::string(utf8.get());
}

std::string utf8_to_lower(const char* text, size_t length, std::error_code& ec) {
  ec.clear();
  std::string result;
  result.reserve(length);
  size_t pos = 0;
  while (pos < length) {
    uint32_t cp = 0;
    const size_t step = decode_utf8_codepoint(text + pos, length - pos, cp, ec);
    if (step == 0) break;
    char encoded[4];
    // Encoding writes the shortest form, so an overlong C0 80 comes out as a single zero byte and
    // the result can be shorter than the input.
    const size_t n = encode_utf8_codepoint(lowerCodepoint(cp), encoded, sizeof encoded, ec);
    if (n == 0) break;
    result.append(encoded, n);
    pos += step;
  }
  return result;
}

}  // namespace strings
