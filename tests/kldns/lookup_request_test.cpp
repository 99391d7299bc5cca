// A request's family and key, and the answer it gets.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kldns/lookup_request.h"
#include "support/temp_dir.h"

namespace {

using kldns::LookupFamily;

// All trailing CR and LF bytes leave the key, but the family becomes ipv4And6 just when the bytes
// end in \n\r\r\r\n. So \r\r\r\n alone stays ipv4, a doubled ending still gives the key a, and a
// line break inside the key is kept.
TEST(KldnsLookupRequest, TheLineEndChoosesTheFamilyAndIsStripped) {
  const struct {
    std::string bytes;
    std::string key;
    LookupFamily family;
  } cases[] = {
      {"game.example.com\r\n", "game.example.com", LookupFamily::ipv4},
      {"game.example.com\n\r\r\r\n", "game.example.com", LookupFamily::ipv4And6},
      {"game.example.com", "game.example.com", LookupFamily::ipv4},
      {"game.example.com\r\r\n\n\r", "game.example.com", LookupFamily::ipv4},
      {"a\n\r\r\r\n\n\r\r\r\n", "a", LookupFamily::ipv4And6},
      {"\n\r\r\r\n", "", LookupFamily::ipv4And6},
      {"\r\r\r\n", "", LookupFamily::ipv4},
      {"", "", LookupFamily::ipv4},
      {" Spaced Name \r\n", " Spaced Name ", LookupFamily::ipv4},  // no other trimming, no case folding
      {"a\r\nb\r\n", "a\r\nb", LookupFamily::ipv4},
  };
  for (const auto& c : cases) {
    const auto request = kldns::parseLookupRequest(c.bytes);
    EXPECT_EQ(request.key, c.key) << c.bytes;
    EXPECT_EQ(request.family, c.family) << c.bytes;
  }
}

TEST(KldnsLookupRequest, AnswersAreTheValue404OrNothingAndAtMost1025Bytes) {
  TempDir dir;
  // 100 ports written with a minus sign: the normalised list is far longer
  // than the 1024 characters the raw value may have.
  std::string longValue;
  // One entry is 8 characters, so 100 of them with 99 commas make 899. Port -1 is normalised to
  // 65535, which turns each into the 11 characters of [::1]:65535, and the stored list is then
  // 1100 + 99 = 1199 long.
  for (int i = 0; i < 100; ++i) longValue += (i ? "," : "") + std::string("[::1]:-1");
  ASSERT_LE(longValue.size(), 1024u);
  writeFile(dir.file("kldns_settings.ini"),
            "game.example.com=1.2.3.4:9987,[2001:db8::1]:9987\nquiet.example.com=NORESPONSE\nlong=" + longValue + "\n");
  kldns::LookupTables tables;
  std::ostringstream out;
  tables.loadSettings(dir.file("kldns_settings.ini"), out);

  const auto answer = [&](const std::string& bytes) {
    return kldns::lookupAnswer(tables, kldns::parseLookupRequest(bytes));
  };
  EXPECT_EQ(answer("game.example.com\r\n"), "1.2.3.4:9987");
  EXPECT_EQ(answer("game.example.com\n\r\r\r\n"), "1.2.3.4:9987,[2001:db8::1]:9987");
  EXPECT_EQ(answer("example.com"), "404");
  EXPECT_EQ(answer("quiet.example.com"), "");
  // Takes the uncut list straight from the tables for comparison. The return value can be ignored:
  // if the name were missing, the empty value would fail the size check below.
  const std::string full = [&] {
    std::string value;
    tables.lookupName("long", LookupFamily::ipv4And6, value);
    return value;
  }();
  ASSERT_GT(full.size(), 1025u);
  EXPECT_EQ(answer("long\n\r\r\r\n"), full.substr(0, 1025));
  EXPECT_EQ(answer("long\r\n"), "404");  // no IPv4 entry
}

}  // namespace
