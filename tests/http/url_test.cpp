/*
 * Feeds tables of text to parseUrl and HeaderValueList and compares what comes out with the
 * expected parts, without any network. Url results are checked for validity first, since the parts
 * are only compared for accepted text. Refused text is checked for that flag alone. The header
 * list has its own table, where the broken flag and the parameters are checked independently of
 * each other.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include "http/header_value_list.h"

namespace {

using http::parseUrl;
using http::Url;

}  // namespace

// The scheme is matched without regard to case and picks the default port, 80 or 443, also when
// the colon has no digits after it. A missing path becomes "/", the brackets of an IPv6 literal
// are dropped from the host, and percent escapes stay as written. The first "?" and the first "#"
// divide the text: "/%41b?x=%2f?y#a/b?c" gives path "/%41b", query "x=%2f?y" and fragment "a/b?c".
TEST(UrlParser, TakesApartHttpAndHttpsUrls) {
  const struct {
    std::string text;
    int32_t scheme;
    std::string host;
    uint16_t port;
    std::string path, query, fragment;
    bool ipv6;
  } cases[] = {
      {"http://127.0.0.1:8080/p?q=1#f", Url::Http, "127.0.0.1", 8080, "/p", "q=1", "f", false},
      {"HTTP://example.org", Url::Http, "example.org", 80, "/", "", "", false},
      {"hTTpS://example.org", Url::Https, "example.org", 443, "/", "", "", false},
      {"https://example.org:/a/b", Url::Https, "example.org", 443, "/a/b", "", "", false},
      {"http://h:0/", Url::Http, "h", 0, "/", "", "", false},
      {"http://h:65535", Url::Http, "h", 65535, "/", "", "", false},
      {"http://h:0000000000080", Url::Http, "h", 80, "/", "", "", false},
      {"http://[::1]:81/x", Url::Http, "::1", 81, "/x", "", "", true},
      {"https://[2001:db8::7]/", Url::Https, "2001:db8::7", 443, "/", "", "", true},
      {"https://[::ffff:192.0.2.1]/", Url::Https, "::ffff:192.0.2.1", 443, "/", "", "", true},
      {"http://h/%41b?x=%2f?y#a/b?c", Url::Http, "h", 80, "/%41b", "x=%2f?y", "a/b?c", false},
      {"http://h/?#", Url::Http, "h", 80, "/", "", "", false},
      {"http://a.b-c_d~!$&'()*+,;=/p:@", Url::Http, "a.b-c_d~!$&'()*+,;=", 80, "/p:@", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = parseUrl(c.text);
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(url.ipv6Literal, c.ipv6);
  }
}

// Each text breaks one rule near an accepted form: port 65536 is one past the largest accepted,
// "%4" is an escape cut short, and a bare "::1" lacks its brackets. User info, IPv6 zones, and
// spaces or line ends around the URL are refused rather than trimmed or skipped.
TEST(UrlParser, RefusesWhatTheGrammarDoesNot) {
  for (const std::string text : {
           "ftp://h/",
           "ws://h/",
           "//h/",
           "http:/h/",
           "h/p",
           "httpss://h/",
           "http://h:65536/",
           "http://h:99999999999/",
           "http://::1/",
           "http://[]/",
           "http://[fe80::1%25eth0]/",
           "http://[fe80::1%eth0]/",
           "http:///p",
           "http://:80/",
           "http://u@h/",
           "http://h h/",
           "http://h/a b",
           "http://h/<",
           "http://h/%4",
           "http://h/%zz",
           "http://h/#a#b",
           " http://h/",
           "http://h/ ",
           "http://h/\r\n",
       }) {
    EXPECT_FALSE(parseUrl(text).valid) << text;
  }
  // The prefix is 9 characters, so this text is 9 over the limit although each character in it is
  // allowed.
  EXPECT_FALSE(parseUrl("http://h/" + std::string(http::kMaxUrlLength, 'a')).valid);
}

// Every part may fill the length limit: reading it must not take stack in
// proportion to its length (a sanitized build's frames are several times
// larger, and callers' threads may have small stacks).
TEST(UrlParser, EveryPartMayFillTheLengthLimit) {
  const std::string filler(http::kMaxUrlLength - 20, 'a');
  // Built from whole "%2f" groups only, since a group cut off at the end would make the URL
  // invalid.
  std::string escapes;
  while (escapes.size() + 3 <= filler.size()) escapes += "%2f";
  const struct {
    std::string text;
    // A pointer to member lets one loop check a different part of the Url in each row.
    std::string Url::*part;
    std::string expected;
  } cases[] = {
      {"http://h/" + filler, &Url::path, "/" + filler},    {"http://" + filler + "/", &Url::host, filler},
      {"http://h/?" + filler, &Url::query, filler},        {"http://h/#" + filler, &Url::fragment, filler},
      {"https://h/" + escapes, &Url::path, "/" + escapes},
  };
  for (const auto& c : cases) {
    const Url url = parseUrl(c.text);
    // Only the start of the text is printed, because the whole is nearly as long as the limit.
    ASSERT_TRUE(url.valid) << c.text.substr(0, 20);
    EXPECT_EQ(url.*(c.part), c.expected) << c.text.substr(0, 20);
  }
}

// A broken list still gives the parameters read before the break: "timeout=5 max=1" is flagged and
// yields timeout 5 but no max. An unclosed quote takes in the rest, so the timeout behind it is
// not found. A value that is no number or overflows 64 bits gives no result, yet does not mark the
// list as broken. Names match whole and without regard to case.
TEST(HeaderValueList, ReadsParametersAndFlagsBrokenLists) {
  const struct {
    std::string value;
    bool broken;
    std::optional<int64_t> timeout, max;
  } cases[] = {
      {"timeout=5, max=100", false, 5, 100},
      {"Timeout=5,\tMAX=100", false, 5, 100},
      {"timeout", false, std::nullopt, std::nullopt},
      {",,", true, std::nullopt, std::nullopt},
      {"timeout=5,,", true, 5, std::nullopt},
      {"timeout=5 max=1", true, 5, std::nullopt},
      {"a=\"x, y\", timeout=7", false, 7, std::nullopt},
      {"a=\"open, timeout=7", true, std::nullopt, std::nullopt},
      {"timeout=x, max=99999999999999999999", false, std::nullopt, std::nullopt},
      {"timeouts=3", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const http::HeaderValueList list(c.value);
    EXPECT_EQ(list.broken(), c.broken);
    EXPECT_EQ(list.intParameter("timeout"), c.timeout);
    EXPECT_EQ(list.intParameter("max"), c.max);
  }
  // parameter() returns the value as written, with its quotes and backslash; the escaped quote
  // does not end it.
  EXPECT_EQ(http::HeaderValueList("a=\"q\\\"x\"").parameter("A"), "\"q\\\"x\"");
}
