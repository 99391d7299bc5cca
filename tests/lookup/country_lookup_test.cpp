// Country lookup: the node search of the built-in table, the code letters,
// and libmaxminddb on a tiny database written by the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lookup/country_lookup.h"
#include "server/db_test_support.h"

namespace {

using dbtest::LogCapture;

// A 64-byte node of the table layout.
std::vector<uint8_t> node(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> out(bytes);
  // The unused rest of the node is zero, so a test spells out just the bytes that matter.
  out.resize(64, 0);
  return out;
}

void append(std::vector<uint8_t>& block, const std::vector<uint8_t>& more) {
  block.insert(block.end(), more.begin(), more.end());
}

// Four entries have three keys between them, and the result is the entry to follow. An equal key
// counts: for part 20 the keys 10 and 20 are not above it, which gives index 2, while 15 gives 1.
TEST(CountryLookup, KeySearchCountsKeysNotAboveThePart) {
  const uint8_t keys[] = {10, 20, 30};
  const struct {
    uint8_t part;
    size_t index;
  } cases[] = {{5, 0}, {10, 1}, {15, 1}, {20, 2}, {25, 2}, {30, 3}, {255, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.part));
    EXPECT_EQ(countryNodeIndex(keys, 4, 1, &c.part), c.index);
  }
}

// Codes run from 1 to 676, which is 26 * 26, with the first letter changing slowest. For 27, 26 /
// 26 gives B and the remainder 0 gives A. Values outside that range have no letters.
TEST(CountryLookup, CodesAndFullNodeCounts) {
  EXPECT_EQ(countryCodeOf(0), "");
  EXPECT_EQ(countryCodeOf(1), "AA");
  EXPECT_EQ(countryCodeOf(27), "BA");
  EXPECT_EQ(countryCodeOf(676), "ZZ");
  EXPECT_EQ(countryCodeOf(677), "");
  const uint32_t inner[] = {62, 31, 21, 16};
  // A full leaf has one header byte, a 2-byte value per entry and one key fewer than entries. With
  // L = 4, 11 entries take 1 + 40 + 22 = 63 of the 64 bytes; a twelfth would not fit.
  const uint32_t leaf[] = {21, 16, 13, 11};
  for (uint32_t L = 1; L <= 4; ++L) {
    EXPECT_EQ(fullInnerEntries(L), inner[L - 1]);
    EXPECT_EQ(fullLeafEntries(L), leaf[L - 1]);
  }
  EXPECT_EQ(fullInnerEntries(16), 4u);
  EXPECT_EQ(fullLeafEntries(16), 4u);
}

// IPv4: an inner root on whole addresses (keys 10.0.0.0, 20.0.0.0) over
// three leaves; IPv6: a full leaf of L = 16.
CountryTable twoLevelTable() {
  CountryTable table;
  // The low bits of the first byte give L, the next two the first child's index with the low byte
  // first, and the fourth the number of entries. Three entries mean two keys.
  append(table.ipv4, node({0x04, 1, 0, 3, 10, 0, 0, 0, 20, 0, 0, 0}));  // inner, L=4, children at +1..+3
  append(table.ipv4, node({0x84, 1, 1, 0}));                            // below 10.0.0.0 -> AA
  append(table.ipv4, node({0x84, 2, 10, 0, 0, 7, 27, 0, 0, 0}));        // below 10.0.0.7 -> BA, else none
  // L is 1 here, so one byte of the address decides. The value bytes a4 02 are 0x02a4 = 676, the
  // last code.
  append(table.ipv4, node({0x81, 2, 100, 0, 0, 0xa4, 0x02}));           // last byte 100 and up -> ZZ
  std::vector<uint8_t> v6(64, 0);
  // A full node has no count byte, so the keys start at byte 1 and the values at 1 + 3 * 16 = 49.
  v6[0] = 0x80 | 0x40 | 16;  // full leaf, L = 16: 3 keys, 4 values
  for (int k = 0; k < 3; ++k) v6[1 + k * 16] = static_cast<uint8_t>(0x20 + k);
  v6[49] = 0;   // below 2000::
  v6[51] = 1;   // 2000:: up to 2100:: -> AA
  v6[53] = 27;  // -> BA
  v6[55] = 0;
  table.ipv6 = v6;
  return table;
}

TEST(CountryLookup, WalksInnerNodesAndLeavesOfBothBlocks) {
  LogCapture log;
  const CountryTable table = twoLevelTable();
  const struct {
    const char* address;
    const char* code;
  } cases[] = {{"9.1.2.3", "AA"},     {"10.0.0.6", "BA"}, {"15.0.0.7", ""}, {"20.0.0.99", ""}, {"200.0.0.100", "ZZ"},
               {"2001:db8::1", "AA"}, {"2100::", "BA"},   {"1::", ""},      {"ff00::1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(getCountryFor(table, c.address), c.code);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(CountryLookup, UnresolvableTextLogsAndGivesNoCode) {
  LogCapture log;
  EXPECT_EQ(getCountryFor(twoLevelTable(), "host.example"), "");
  // The caller sees the same empty code as for an address without a country; the log line is what
  // tells the two apart.
  EXPECT_EQ(log.count("Error converting host.example to ip number", LOG_ERROR), 1u);
}

TEST(CountryLookup, BuiltInTableKnowsNoCountryAndEmptyPathStaysQuiet) {
  LogCapture log;
  CountryLookup lookup;
  EXPECT_FALSE(lookup.openDatabase(""));
  lookup.prepareBuiltInTable();
  EXPECT_EQ(lookup.getCountry("192.0.2.1"), "");
  EXPECT_EQ(lookup.getCountry("2001:db8::1"), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(CountryLookup, MissingDatabaseFileFallsBack) {
  LogCapture log;
  CountryLookup lookup;
  EXPECT_FALSE(lookup.openDatabase("/nonexistent"));
  const auto warnings = log.textsStartingWith("mmdb database open returned failure (check mmdbpath) : ");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning must go on after the colon, so that the log says why the open failed.
  EXPECT_GT(warnings[0].size(), std::string("mmdb database open returned failure (check mmdbpath) : ").size());
  EXPECT_EQ(log.count("falling back to standard implementation", LOG_WARNING), 1u);
}

TEST(CountryLookup, ReadsATinyMaxMindDatabase) {
  dbtest::TempDir dir;
  const auto script = dir.path() / "write.pl";
  const auto database = dir.path() / "tiny.mmdb";
  // The tree is an IPv6 one, so the IPv4 networks are entered under ::/96 and a /24 becomes a
  // /120. Reserved networks are kept because the test uses documentation ranges. The stream is a
  // temporary and closes at the end of this statement, before perl reads the script.
  std::ofstream(script) << R"(use strict; use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', city => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => 'Tiny-Country',
  languages => ['en'], description => { en => 'tiny' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{ $_[0] } });
$tree->insert_network('::192.0.2.0/120', { country => { iso_code => 'DE' } });
$tree->insert_network('2001:db8::/32', { country => { iso_code => 'FR' } });
$tree->insert_network('::198.51.100.0/120', { city => 'nowhere' });
open my $fh, '>:raw', $ARGV[0] or die; $tree->write_tree($fh); close $fh;
)";
  const std::string command = "perl " + script.string() + " " + database.string();
  // Needs perl with the MaxMind::DB::Writer module; without it the test stops here.
  ASSERT_EQ(std::system(command.c_str()), 0);

  LogCapture log;
  CountryLookup lookup;
  ASSERT_TRUE(lookup.openDatabase(database.string()));
  EXPECT_TRUE(lookup.usesDatabase());
  EXPECT_EQ(log.count("mmdb database found and will be used for geoip lookups", LOG_INFO), 1u);
  EXPECT_EQ(lookup.getCountry("192.0.2.77"), "DE");
  EXPECT_EQ(lookup.getCountry("2001:db8::5"), "FR");
  EXPECT_EQ(lookup.getCountry("198.51.100.1"), "");  // entry without a country
  EXPECT_EQ(lookup.getCountry("203.0.113.1"), "");   // unknown address
  EXPECT_EQ(lookup.getCountry("not an address"), "");
}

}  // namespace
