#pragma once
// Texts that clients chose (ban reasons, names, rules, complaint messages),
// made safe for a log line: control characters become visible escapes, so a
// line break in them can't start a line of its own.

#include <cstdio>
#include <string>
#include <string_view>

inline std::string logSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}
