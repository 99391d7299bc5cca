#pragma once
// Host and port of an address setting such as a proxy ("host:80",
// "[::1]:9987"). Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

struct HostAndPort {
  uint16_t port = 0;   // 0: none
  std::string host;    // empty when not valid
  bool valid = false;  // exactly when port is not 0
};

HostAndPort splitHostPort(std::string_view text);

// Reads a decimal port the way strtol does (leading white space, optional
// sign, digits up to the first other character). Anything outside 1..65535,
// or no digits, gives 0.
uint16_t parsePort(std::string_view text);
