// Loading the settings file into the four tables and looking names up:
// exact before wildcard, the longest wildcard first, "*" for the rest.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kldns/lookup_tables.h"
#include "support/temp_dir.h"

namespace {

using kldns::LookupFamily;
using kldns::LookupTables;

// Loads the given settings once on construction and keeps what was reported in output. dir stays a
// member so that a test can later load another path from the same directory.
struct Loaded {
  TempDir dir;
  LookupTables tables;
  std::string output;

  explicit Loaded(const std::string& settings) {
    writeFile(dir.file("kldns_settings.ini"), settings);
    std::ostringstream out;
    tables.loadSettings(dir.file("kldns_settings.ini"), out);
    output = out.str();
  }

  // The value for `key`, or "-" when nothing matches.
  std::string find(const std::string& key, LookupFamily family = LookupFamily::ipv4) const {
    // lookupName returns 0 when nothing matches; the dash then keeps a miss apart from a stored
    // list.
    std::string value;
    return tables.lookupName(key, family, value) == 0 ? "-" : value;
  }
};

TEST(KldnsLookupTables, TheExampleFileIsSummarisedAndAnswered) {
  const Loaded loaded(
      "game.example.com=1.2.3.4:9987,[2001:db8::1]:9987\n"
      "*.example.com=5.6.7.8:1\n"
      "quiet.example.com=NORESPONSE\n");
  EXPECT_EQ(loaded.output,
            "Scanned kldns_settings.ini, number of entries ipv4: 2 normal and 1 wildcards; "
            "ipv4+6:2 normal and 1 wildcards.\n");
  EXPECT_EQ(loaded.find("game.example.com"), "1.2.3.4:9987");
  EXPECT_EQ(loaded.find("game.example.com", LookupFamily::ipv4And6), "1.2.3.4:9987,[2001:db8::1]:9987");
  EXPECT_EQ(loaded.find("quiet.example.com", LookupFamily::ipv4And6), "NORESPONSE");
  EXPECT_EQ(loaded.find("a.example.com"), "5.6.7.8:1");
  EXPECT_EQ(loaded.find("x.y.example.com"), "5.6.7.8:1");
  EXPECT_EQ(loaded.find("Game.example.com"), "5.6.7.8:1");  // keys are not case-folded
  // The wildcard needs the dot before example.com, so the bare domain does not match it, and
  // without a * line there is nothing to fall back on.
  EXPECT_EQ(loaded.find("example.com"), "-");
  EXPECT_EQ(loaded.find(""), "-");
}

// b.c shows the suffix rule: *.b.c would need a further label in front, so the shorter *.c wins.
// Idents are stored in lower case but keys are compared as they come, so Mixed.Case misses its own
// entry and ends at *.
TEST(KldnsLookupTables, ExactThenLongestWildcardThenCatchAll) {
  const Loaded loaded(
      "*.c=1.1.1.1:1\n"
      "*.b.c=2.2.2.2:2\n"
      "a.b.c=3.3.3.3:3\n"
      "*=9.9.9.9:9\n"
      "Mixed.Case=4.4.4.4:4\n"
      "v6only=[::1]:$PORT\n");
  const struct {
    std::string key;
    LookupFamily family;
    std::string value;
  } cases[] = {
      {"a.b.c", LookupFamily::ipv4, "3.3.3.3:3"},
      {"x.b.c", LookupFamily::ipv4, "2.2.2.2:2"},
      {"x.y.b.c", LookupFamily::ipv4, "2.2.2.2:2"},
      {"b.c", LookupFamily::ipv4, "1.1.1.1:1"},
      {"c", LookupFamily::ipv4, "9.9.9.9:9"},
      {"elsewhere.org", LookupFamily::ipv4, "9.9.9.9:9"},
      {"mixed.case", LookupFamily::ipv4, "4.4.4.4:4"},
      {"Mixed.Case", LookupFamily::ipv4, "9.9.9.9:9"},
      {"v6only", LookupFamily::ipv4And6, "[::1]:$PORT"},
      {"v6only", LookupFamily::ipv4, "9.9.9.9:9"},  // only in the IPv4+6 tables
  };
  for (const auto& c : cases) EXPECT_EQ(loaded.find(c.key, c.family), c.value) << c.key;
}

TEST(KldnsLookupTables, InvalidAndDuplicateLinesWarnAndTheFirstValueStays) {
  const Loaded loaded(
      "x=1.2.3.4:70000\n"
      "y=1.2.3.4:1\n"
      "y=5.6.7.8:2\n"
      "# y=9.9.9.9:9\n"
      "z=[::1]:1\n"
      "z=1.2.3.4:3,[::2]:2\r\n");
  // The offending line is quoted with its \r, since only the line feed is taken off when the file
  // is read.
  EXPECT_EQ(loaded.output,
            "Warning, invalid ident=value pair in kldns_settings.ini:1\n"
            "  invalid port\n"
            "  Offending line: x=1.2.3.4:70000\n"
            "Warning, duplicate ident in kldns_settings.ini:3\n"
            "  Offending line: y=5.6.7.8:2\n"
            "Warning, duplicate ident in kldns_settings.ini:6\n"
            "  Offending line: z=1.2.3.4:3,[::2]:2\r\n"
            "Scanned kldns_settings.ini, number of entries ipv4: 2 normal and 0 wildcards; "
            "ipv4+6:2 normal and 0 wildcards.\n");
  EXPECT_EQ(loaded.find("x"), "-");
  EXPECT_EQ(loaded.find("y"), "1.2.3.4:1");
  // The later z line fills the IPv4 table the first one left empty.
  EXPECT_EQ(loaded.find("z"), "1.2.3.4:3");
  EXPECT_EQ(loaded.find("z", LookupFamily::ipv4And6), "[::1]:1");
}

TEST(KldnsLookupTables, AMissingFileEmptiesTheTables) {
  Loaded loaded("a=1.2.3.4:1\n*=1.2.3.4:2\n");
  // Without this check the misses below would also pass if the first load had stored nothing.
  ASSERT_EQ(loaded.find("a"), "1.2.3.4:1");
  std::ostringstream out;
  loaded.tables.loadSettings(loaded.dir.file("missing.ini"), out);
  EXPECT_EQ(out.str(),
            "Scanned kldns_settings.ini, number of entries ipv4: 0 normal and 0 wildcards; "
            "ipv4+6:0 normal and 0 wildcards.\n");
  EXPECT_EQ(loaded.find("a"), "-");
  EXPECT_EQ(loaded.find("anything", LookupFamily::ipv4And6), "-");
}

TEST(KldnsLookupTables, ALastLineWithoutLineEndCounts) {
  const Loaded loaded("a=1.2.3.4:1\nb=5.6.7.8:2");
  EXPECT_EQ(loaded.find("b"), "5.6.7.8:2");
}

}  // namespace
