#pragma once
// Absolute http and https URLs taken apart: scheme, host, port, path, query
// and fragment. No percent-decoding, no case folding of the host, no name
// resolution. Pure; may be called from any thread; never throws.

#include <cstddef>
#include <cstdint>
#include <string>

namespace http {

struct Url {
  enum Scheme : int32_t { Http = 0, Https = 1 };

  bool valid = false;  // the whole text matched and the port is in range
  int32_t scheme = Http;
  std::string host;    // as written; an IPv6 literal without its brackets
  uint16_t port = 80;  // explicit, else 80 / 443
  std::string path;    // "/" when the URL has none
  std::string query;   // after "?", without it
  std::string fragment;
  bool ipv6Literal = false;
};

// Longer texts are not valid.
inline constexpr size_t kMaxUrlLength = 4096;

Url parseUrl(const std::string& text);

}  // namespace http
