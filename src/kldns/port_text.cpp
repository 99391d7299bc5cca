/*
 * Turns decimal text into a port number, digit by digit after an optional sign.
 */
#include "kldns/port_text.h"

namespace kldns {

std::optional<std::uint16_t> parsePortText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  // The outer modulo matters for "-0", where 65536 - 0 would not fit 16 bits.
  if (negative) value = (65536 - value) % 65536;
  return static_cast<std::uint16_t>(value);
}

}  // namespace kldns
