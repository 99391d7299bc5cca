// The settings line parser: idents, entry lists, normalised forms and the
// warnings it writes for lines and entries it cannot use.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kldns/settings_line.h"

namespace {

using kldns::parseSettingsLine;

// Builds the exact text expected for an unusable line. detail brings its own two-space indent, and
// line is quoted in full, even with a NUL in it.
std::string warning(int lineNumber, const std::string& detail, const std::string& line) {
  return "Warning, invalid ident=value pair in kldns_settings.ini:" + std::to_string(lineNumber) + "\n" + detail +
         "\n  Offending line: " + line + "\n";
}

// The IPv4 list holds just the first IPv4 entry, or NORESPONSE, while the ipv4+6 list holds every
// entry in the order written, joined by commas whatever separated them. Ports are rewritten as
// plain numbers: -1 wraps to 65535 and +0080 becomes 80, while $PORT is passed through. The value
// stops at the line break, and an ident of exactly 1024 characters still fits.
TEST(KldnsSettingsLine, AcceptedLinesAndTheirNormalisedLists) {
  const struct {
    std::string line;
    std::string ident;
    std::string ipv4;
    std::string ipv46;
  } cases[] = {
      {"game.example.com=1.2.3.4:9987,[2001:db8::1]:9987", "game.example.com", "1.2.3.4:9987",
       "1.2.3.4:9987,[2001:db8::1]:9987"},
      {"Mixed.Case=1.2.3.4:1", "mixed.case", "1.2.3.4:1", "1.2.3.4:1"},
      {"*.Example.COM=5.6.7.8:1", "*.example.com", "5.6.7.8:1", "5.6.7.8:1"},
      {"*=9.9.9.9:1", "*", "9.9.9.9:1", "9.9.9.9:1"},
      {"x=1.2.3.4:1,[2001:db8::1]:2,5.6.7.8:3", "x", "1.2.3.4:1", "1.2.3.4:1,[2001:db8::1]:2,5.6.7.8:3"},
      {"x=[2001:db8::1]:2,1.2.3.4:1", "x", "1.2.3.4:1", "[2001:db8::1]:2,1.2.3.4:1"},
      {"x=1.2.3.4:1\t5.6.7.8:2 9.9.9.9:3", "x", "1.2.3.4:1", "1.2.3.4:1,5.6.7.8:2,9.9.9.9:3"},
      {"x=[0:0:0:0:0:0:0:1]:5", "x", "", "[::1]:5"},
      {"x=[::1]:$PORT", "x", "", "[::1]:$PORT"},
      {"x=1.2.3.4:$PORT", "x", "1.2.3.4:$PORT", "1.2.3.4:$PORT"},
      {"x=[fe80::1%lo]:5", "x", "", "[fe80::1%lo]:5"},
      {"x=1.2.3.4:-1", "x", "1.2.3.4:65535", "1.2.3.4:65535"},
      {"x=1.2.3.4:+0080", "x", "1.2.3.4:80", "1.2.3.4:80"},
      {"x=1.2.3.4:0", "x", "1.2.3.4:0", "1.2.3.4:0"},
      {"x=NORESPONSE", "x", "NORESPONSE", "NORESPONSE"},
      {"x=1.2.3.4:1\r\ngarbage", "x", "1.2.3.4:1", "1.2.3.4:1"},
      {"=1.2.3.4:1", "", "1.2.3.4:1", "1.2.3.4:1"},
      {std::string(1024, 'i') + "=1.2.3.4:1", std::string(1024, 'i'), "1.2.3.4:1", "1.2.3.4:1"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const auto entry = parseSettingsLine(c.line, 1, out);
    EXPECT_TRUE(entry.valid) << c.line;
    EXPECT_EQ(entry.ident, c.ident) << c.line;
    EXPECT_EQ(entry.ipv4List, c.ipv4) << c.line;
    EXPECT_EQ(entry.ipv46List, c.ipv46) << c.line;
    EXPECT_EQ(out.str(), "") << c.line;
  }
}

TEST(KldnsSettingsLine, RejectedLinesWarnWithTheirDetail) {
  // 1021 digits and the four characters :1,x make 1025, one more than the limit. The digits are no
  // address, so the expected length message also shows that the length is tested before the
  // entries.
  const std::string value1025 = std::string(1021, '1') + ":1,x";
  const struct {
    std::string line;
    std::string detail;
  } cases[] = {
      {"x=1.2.3.4:1, 5.6.7.8:2", "  invalid ip address"},  // an empty entry between comma and space
      {"x=1.2.3.4:1,", "  invalid ip address"},
      {"x=", "  invalid ip address"},
      {"x=1.2.3.4", "  invalid ip address"},
      {" x = 1.2.3.4:1", "  invalid ip address"},  // blanks are not trimmed
      {"x=1.2.3.4:70000", "  invalid port"},
      {"x=1.2.3.4:-65536", "  invalid port"},
      {"x=1.2.3.4:", "  invalid port"},
      {"x=1.2.3.4:abc", "  invalid port"},
      {"x=1.2.3.4:+", "  invalid port"},
      {"x=2001:db8::1", "  invalid port"},  // read as address 2001, port db8::1
      {"x=[::1]:70000", "  invalid port"},
      {"x=2001:db8::1]:5", "  invalid ipv6 address"},  // brackets must open the entry
      {std::string(1025, 'i') + "=1.2.3.4:1", "  Ident and value have a max of 1024 characters."},
      {"x=" + value1025, "  Ident and value have a max of 1024 characters."},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const auto entry = parseSettingsLine(c.line, 7, out);
    EXPECT_FALSE(entry.valid) << c.line;
    // Comparing the entire output allows one warning per line, not a second for a later entry.
    EXPECT_EQ(out.str(), warning(7, c.detail, c.line)) << c.line;
  }
}

TEST(KldnsSettingsLine, AnUnconvertibleAddressDropsOnlyItsEntry) {
  // The last row gives the explicit length 16 because a plain literal would end at the NUL; the
  // NUL then makes the address unconvertible instead of cutting it to 1.2.3.4.
  const struct {
    std::string line;
    std::string ipv4;
    std::string ipv46;
    std::string detail;
  } cases[] = {
      {"x=300.1.1.1:1,1.2.3.4:2", "1.2.3.4:2", "1.2.3.4:2", "  invalid ipv4 address"},
      {"x=01.2.3.4:1,1.2.3.4:2", "1.2.3.4:2", "1.2.3.4:2", "  invalid ipv4 address"},
      {"x=host.example.com:1", "", "", "  invalid ipv4 address"},
      {"a=b=1.2.3.4:1", "", "", "  invalid ipv4 address"},  // the value is "b=1.2.3.4:1"
      {"x=[1.2.3.4]:5,[::2]:6", "", "[::2]:6", "  invalid ipv6 address"},
      {"x=[]:5", "", "", "  invalid ipv6 address"},
      {std::string("x=1.2.3.4\0junk:1", 16), "", "", "  invalid ipv4 address"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const auto entry = parseSettingsLine(c.line, 3, out);
    // valid stays true even when both lists end up empty: it tells that the line could be split
    // into ident and entries, not that an address is left.
    EXPECT_TRUE(entry.valid) << c.line;
    EXPECT_EQ(entry.ipv4List, c.ipv4) << c.line;
    EXPECT_EQ(entry.ipv46List, c.ipv46) << c.line;
    EXPECT_EQ(out.str(), warning(3, c.detail, c.line)) << c.line;
  }
}

TEST(KldnsSettingsLine, CommentsAndLinesWithoutEqualsAreSkippedSilently) {
  // The last string has its = after a \r. The line ends at that \r, so what is left is x without
  // an equals sign.
  for (const std::string line : {"# a=1.2.3.4:1", "#", "", "no equals here", "\r", "x\r=1.2.3.4:1"}) {
    std::ostringstream out;
    EXPECT_FALSE(parseSettingsLine(line, 1, out).valid) << line;
    EXPECT_EQ(out.str(), "") << line;
  }
}

}  // namespace
