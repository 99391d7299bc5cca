#pragma once
// UTF-8 <-> UTF-32 for the line editor. Decoding checks every sequence for
// well-formedness; surrogates and values above 0x10FFFF become U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Linenoise {

enum class Utf8Result { ok, incomplete, illegal };

// Decodes one character from the start of `bytes`: ok with the character and
// the bytes used; incomplete when a valid start needs more bytes; illegal.
Utf8Result decodeUtf8(std::string_view bytes, char32_t& character, std::size_t& used);

// The whole text; illegal and incomplete sequences are dropped byte by byte.
std::u32string utf8ToUtf32(std::string_view text);
void appendUtf8(std::string& out, char32_t character);
std::string utf32ToUtf8(std::u32string_view text);

}  // namespace Linenoise
