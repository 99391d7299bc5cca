// The HTTP client's URL reader: any text up to the length limit and past it.
// A URL taken as valid must come back unchanged when written out again from
// its parts, and no part may carry what would break the request line or the
// Host header (white space, line ends, NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/url.h"

namespace {
std::string writtenOut(const http::Url& url) {
  std::string text = url.scheme == http::Url::Https ? "https://" : "http://";
  text += url.ipv6Literal ? "[" + url.host + "]" : url.host;
  text += ":" + std::to_string(url.port) + url.path;
  if (!url.query.empty()) text += "?" + url.query;
  if (!url.fragment.empty()) text += "#" + url.fragment;
  return text;
}

bool samePlace(const http::Url& a, const http::Url& b) {
  return a.valid == b.valid && a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.query == b.query && a.fragment == b.fragment && a.ipv6Literal == b.ipv6Literal;
}

bool fitsARequestLine(const std::string& part) {
  return part.find_first_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const http::Url url = http::parseUrl(text);
  if (!url.valid) return 0;
  if (text.size() > http::kMaxUrlLength || url.host.empty() || url.path.empty() || url.path.front() != '/')
    std::abort();
  if (!fitsARequestLine(url.host) || !fitsARequestLine(url.path) || !fitsARequestLine(url.query)) std::abort();
  const std::string again = writtenOut(url);
  if (again.size() <= http::kMaxUrlLength && !samePlace(http::parseUrl(again), url)) std::abort();
  return 0;
}
