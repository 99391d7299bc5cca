#include "http/url.h"

#include <regex>
#include <string_view>

namespace http {
namespace {

// The grammar of RFC 3986 restricted to http and https, without user
// information or IPvFuture literals, and with a host of at least one byte.
// The parts are read by hand, one character after the other: a regular
// expression over the whole URL recurses per character and runs out of
// stack on long paths. Only the IPv6 literal, at most 45 characters, goes
// through one.

// The most characters an IPv6 literal can have ("ffff:...:255.255.255.255").
constexpr size_t kMaxIpv6Length = 45;

std::string ipv6Pattern() {
  const std::string hex = "[0-9A-Fa-f]";
  const std::string h16 = hex + "{1,4}";
  const std::string decOctet = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])";
  const std::string ipv4 = decOctet + "\\." + decOctet + "\\." + decOctet + "\\." + decOctet;
  const std::string ls32 = "(?:" + h16 + ":" + h16 + "|" + ipv4 + ")";
  const std::string h16c = "(?:" + h16 + ":)";
  return "(?:" + h16c + "{6}" + ls32 +                                   //
         "|::" + h16c + "{5}" + ls32 +                                   //
         "|(?:" + h16 + ")?::" + h16c + "{4}" + ls32 +                   //
         "|(?:" + h16c + "{0,1}" + h16 + ")?::" + h16c + "{3}" + ls32 +  //
         "|(?:" + h16c + "{0,2}" + h16 + ")?::" + h16c + "{2}" + ls32 +  //
         "|(?:" + h16c + "{0,3}" + h16 + ")?::" + h16c + ls32 +          //
         "|(?:" + h16c + "{0,4}" + h16 + ")?::" + ls32 +                 //
         "|(?:" + h16c + "{0,5}" + h16 + ")?::" + h16 +                  //
         "|(?:" + h16c + "{0,6}" + h16 + ")?::)";
}

bool isIpv6Literal(std::string_view text) {
  static const std::regex pattern(ipv6Pattern(), std::regex::ECMAScript | std::regex::optimize);
  if (text.size() > kMaxIpv6Length) return false;
  try {
    return std::regex_match(text.begin(), text.end(), pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Reads characters from `at` while each is one of the grammar's (unreserved,
// sub-delimiters, "%" with two hex digits, and those of `extra`); returns
// false on a broken percent escape.
bool readChars(std::string_view text, size_t& at, std::string_view extra) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '%') {
      if (at + 2 >= text.size() || !isHexDigit(text[at + 1]) || !isHexDigit(text[at + 2])) return false;
      at += 3;
    } else if (isUnreservedOrSubDelim(c) || extra.find(c) != std::string_view::npos) {
      ++at;
    } else {
      break;
    }
  }
  return true;
}

bool startsWithScheme(std::string_view text, bool& https) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (text.size() < 7) return false;
  std::string head;
  for (size_t i = 0; i < 5 && i < text.size(); ++i) head += lower(text[i]);
  if (head.compare(0, 4, "http") != 0) return false;
  https = head[4] == 's';
  return text.substr(https ? 5 : 4, 3) == "://";
}

}  // namespace

Url parseUrl(const std::string& text) {
  Url url;
  if (text.size() > kMaxUrlLength) return url;
  bool https = false;
  if (!startsWithScheme(text, https)) return url;
  const std::string_view view(text);
  size_t at = https ? 8 : 7;

  const size_t hostStart = at;
  if (at < view.size() && view[at] == '[') {
    const size_t close = view.find(']', at);
    if (close == std::string_view::npos || !isIpv6Literal(view.substr(at + 1, close - at - 1))) return url;
    url.host = text.substr(at + 1, close - at - 1);
    url.ipv6Literal = true;
    at = close + 1;
  } else {
    if (!readChars(view, at, "")) return url;
    if (at == hostStart) return url;
    url.host = text.substr(hostStart, at - hostStart);
  }

  url.port = https ? 443 : 80;
  if (at < view.size() && view[at] == ':') {
    ++at;
    const size_t digitsStart = at;
    int64_t value = 0;
    while (at < view.size() && view[at] >= '0' && view[at] <= '9') {
      value = value * 10 + (view[at] - '0');
      if (value > 65535) return url;
      ++at;
    }
    if (at > digitsStart) url.port = static_cast<uint16_t>(value);
  }

  const size_t pathStart = at;
  if (at < view.size() && view[at] == '/' && !readChars(view, at, ":@/")) return url;
  url.path = at > pathStart ? text.substr(pathStart, at - pathStart) : "/";

  if (at < view.size() && view[at] == '?') {
    const size_t queryStart = ++at;
    if (!readChars(view, at, ":@/?")) return url;
    url.query = text.substr(queryStart, at - queryStart);
  }
  if (at < view.size() && view[at] == '#') {
    const size_t fragmentStart = ++at;
    if (!readChars(view, at, ":@/?")) return url;
    url.fragment = text.substr(fragmentStart, at - fragmentStart);
  }
  if (at != view.size()) return url;
  url.scheme = https ? Url::Https : Url::Http;
  url.valid = true;
  return url;
}

}  // namespace http
