/*
 * Two tables check how host-and-port text is split and how a port is read, with port 0 standing
 * for refused input in both.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/host_port.h"

namespace {

TEST(SplitHostPort, Table) {
  const struct {
    std::string text;
    uint16_t port;
    std::string host;
  } cases[] = {
      {"host:80", 80, "host"},
      {"[::1]:9987", 9987, "::1"},
      {"[1.2.3.4]:80", 80, "[1.2.3.4]"},  // one ':' splits there, brackets stay
      {"[fe80::1%eth0]:65535", 65535, "fe80::1%eth0"},
      {":80", 80, ""},
      {"host", 0, ""},
      {"host:0", 0, ""},
      {"host:70000", 0, ""},
      {"host:abc", 0, ""},
      {"::1", 0, ""},
      {"[::1]", 0, ""},
      {"[a:b]:80", 0, ""},  // the host needs two ':' to be an IPv6 address
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const HostAndPort got = splitHostPort(c.text);
    EXPECT_EQ(got.port, c.port) << c.text;
    EXPECT_EQ(got.host, c.host) << c.text;
    // The flag has no column of its own: a row with port 0 expects an invalid result and an empty
    // host, so "host:0" is refused like text without a port.
    EXPECT_EQ(got.valid, c.port != 0) << c.text;
  }
}

TEST(ParsePort, Table) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"80", 80},
      {" \t80", 80},
      {"+80", 80},
      {"80abc", 80},
      {"65535", 65535},
      {"65536", 0},
      {"-80", 0},
      {"", 0},
      {"abc", 0},
      {" ", 0},
      {"99999999999999999999", 0},
      {"0", 0},
      {"00443", 443},
  };
  // Reading stops at the first non-digit, so "80abc" gives 80, but a number out of range must give
  // 0 and not wrap: "-80" cut to 16 bits would be 65456.
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

}  // namespace
