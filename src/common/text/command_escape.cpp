/*
 * Translates values to and from their escaped form with two tables built at compile time. Escaping
 * looks for the first byte that needs it, copies what stands before it in one go and continues
 * byte by byte. Unescaping copies the runs between backslashes and looks up the byte after each
 * one. Path splitting searches the still escaped text for the separator and unescapes the element
 * afterwards.
 */
#include "common/text/command_escape.h"

#include <array>
#include <cstdint>

namespace {

// Escape letter of each byte, 0 for bytes written unchanged.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> t{};
  t['\\'] = '\\';
  t['/'] = '/';
  t[' '] = 's';
  t['|'] = 'p';
  t['\a'] = 'a';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\v'] = 'v';
  return t;
}();

// Byte that an ASCII byte after a backslash stands for: itself, except for
// the escape letters.
constexpr std::array<char, 128> kUnescaped = [] {
  std::array<char, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<char>(i);
  t['a'] = '\a';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['p'] = '|';
  t['r'] = '\r';
  t['s'] = ' ';
  t['t'] = '\t';
  t['v'] = '\v';
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
char escapeLetter(char c) { return kEscapeLetter[static_cast<uint8_t>(c)]; }

}  // namespace

std::string_view escapeToBuffer(std::string_view text, std::string& scratch) {
  size_t i = 0;
  while (i < text.size() && escapeLetter(text[i]) == 0) ++i;
  if (i == text.size()) return text;

  scratch.clear();
  // Enough for the worst case, where each byte turns into two.
  scratch.reserve(text.size() * 2);
  scratch.append(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const char letter = escapeLetter(text[i]);
    if (letter == 0) {
      scratch.push_back(text[i]);
    } else {
      scratch.push_back('\\');
      scratch.push_back(letter);
    }
  }
  return scratch;
}

std::string escapeCommandString(std::string_view text) {
  std::string scratch;
  const std::string_view escaped = escapeToBuffer(text, scratch);
  // The same data pointer means nothing was escaped and scratch was left empty.
  if (escaped.data() == text.data()) return std::string(text);
  return scratch;
}

std::string unescapeCommandString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t slash = text.find('\\', pos);
    if (slash == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, slash - pos));
    if (slash + 1 == text.size()) return out;
    const auto b = static_cast<uint8_t>(text[slash + 1]);
    if (b < 0x80) out.push_back(kUnescaped[b]);
    // Steps over both bytes, so an escaped backslash cannot open another escape: \\s gives \s, not
    // a backslash and a blank.
    pos = slash + 2;
  }
}

std::string splitFirstPathElement(std::string& path) {
  size_t i = 0;
  while (i < path.size() && path[i] != '/') {
    // Skips the pair whole, so an escaped "/" does not end the element: a\/b/c returns a/b and
    // leaves c in path.
    if (path[i] == '\\' && i + 1 < path.size() && (path[i + 1] == '"' || path[i + 1] == '/' || path[i + 1] == '\\')) {
      i += 2;
    } else {
      ++i;
    }
  }
  std::string element = unescapeCommandString(std::string_view(path).substr(0, i));
  path.erase(0, i < path.size() ? i + 1 : i);
  return element;
}
