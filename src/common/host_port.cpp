/*
 * Splits an address setting into host and port by its colons and brackets, and has parsePort read
 * the port. Port 0 is the one failure signal: the result then keeps its defaults, without a
 * partial host.
 */
#include "common/host_port.h"

#include <algorithm>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

uint16_t parsePort(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    anyDigit = true;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > 65535) return 0;  // also covers values beyond 32 bits
  }
  if (!anyDigit || negative) return 0;
  return static_cast<uint16_t>(value);
}

HostAndPort splitHostPort(std::string_view text) {
  std::string_view host;
  uint16_t port = 0;
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  const size_t firstBracket = text.find(']');
  const size_t lastColon = text.rfind(':');
  // A single colon separates host from port. No colon, or several without brackets, leaves port 0
  // and so an invalid result.
  if (colons == 1) {
    host = text.substr(0, lastColon);
    port = parsePort(text.substr(lastColon + 1));
  } else if (!text.empty() && text[0] == '[' && firstBracket != std::string_view::npos &&
             lastColon != std::string_view::npos && lastColon > firstBracket) {
    host = text.substr(1, text.rfind(']') - 1);
    // In "[::1]:9987" the host "::1" has two colons, so 9987 is read; "[a:b]:80" has one and is
    // refused.
    if (std::count(host.begin(), host.end(), ':') >= 2) port = parsePort(text.substr(lastColon + 1));
  }
  HostAndPort result;
  if (port != 0) {
    result.port = port;
    result.host = std::string(host);
    result.valid = true;
  }
  return result;
}
