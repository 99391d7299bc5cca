#include "http/url.h"

#include <regex>

namespace http {
namespace {

// The grammar of RFC 3986 restricted to http and https, without user
// information or IPvFuture literals, and with a host of at least one byte.
std::string urlPattern() {
  const std::string hex = "[0-9A-Fa-f]";
  const std::string h16 = hex + "{1,4}";
  const std::string decOctet = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])";
  const std::string ipv4 = decOctet + "\\." + decOctet + "\\." + decOctet + "\\." + decOctet;
  const std::string ls32 = "(?:" + h16 + ":" + h16 + "|" + ipv4 + ")";
  const std::string h16c = "(?:" + h16 + ":)";
  const std::string ipv6 = "(?:" + h16c + "{6}" + ls32 +                                    //
                           "|::" + h16c + "{5}" + ls32 +                                    //
                           "|(?:" + h16 + ")?::" + h16c + "{4}" + ls32 +                    //
                           "|(?:" + h16c + "{0,1}" + h16 + ")?::" + h16c + "{3}" + ls32 +  //
                           "|(?:" + h16c + "{0,2}" + h16 + ")?::" + h16c + "{2}" + ls32 +  //
                           "|(?:" + h16c + "{0,3}" + h16 + ")?::" + h16c + ls32 +          //
                           "|(?:" + h16c + "{0,4}" + h16 + ")?::" + ls32 +                 //
                           "|(?:" + h16c + "{0,5}" + h16 + ")?::" + h16 +                  //
                           "|(?:" + h16c + "{0,6}" + h16 + ")?::)";
  const std::string pct = "%" + hex + hex;
  const std::string unreservedOrSub = "[A-Za-z0-9\\-._~!$&'()*+,;=]";
  const std::string regName = "(?:" + unreservedOrSub + "|" + pct + ")+";
  const std::string pchar = "(?:" + unreservedOrSub + "|" + pct + "|[:@])";
  const std::string tail = "(?:" + pchar + "|[/?])*";
  return "([Hh][Tt][Tt][Pp][Ss]?)://(\\[" + ipv6 + "\\]|" + regName + ")(?::([0-9]*))?((?:/" + pchar + "*)*)" +
         "(?:\\?(" + tail + "))?(?:#(" + tail + "))?";
}

const std::regex& urlRegex() {
  static const std::regex pattern(urlPattern(), std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

}  // namespace

Url parseUrl(const std::string& text) {
  Url url;
  // The matcher recurses per character: longer texts are refused before
  // they can exhaust the stack.
  if (text.size() > kMaxUrlLength) return url;
  std::smatch match;
  try {
    if (!std::regex_match(text, match, urlRegex())) return url;
  } catch (const std::regex_error&) {
    return url;  // a text too complex for the matcher's stack is refused like a bad one
  }
  url.scheme = match[1].length() == 5 ? Url::Https : Url::Http;
  url.host = match[2].str();
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
    url.ipv6Literal = true;
  }
  const std::string port = match[3].str();
  if (!port.empty()) {
    // Digits beyond what a 32-bit number holds, or a value above 65535: refused.
    int64_t value = 0;
    for (const char digit : port) {
      value = value * 10 + (digit - '0');
      if (value > 65535) return url;
    }
    url.port = static_cast<uint16_t>(value);
  } else {
    url.port = url.scheme == Url::Https ? 443 : 80;
  }
  url.path = match[4].length() > 0 ? match[4].str() : "/";
  url.query = match[5].str();
  url.fragment = match[6].str();
  url.valid = true;
  return url;
}

}  // namespace http
