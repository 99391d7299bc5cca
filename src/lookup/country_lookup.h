#pragma once
// The two-letter country of a client address: through libmaxminddb (loaded
// at run time, only when mmdbpath names a database) or through the built-in
// table.
//
// Built-in table: an IPv4 and an IPv6 block, each a search tree of 64-byte
// nodes whose root is the first node. Node header byte: bits 0-5 key length
// L (1..16), bit 6 full, bit 7 leaf. Inner nodes: bytes 1-2 first child
// (little-endian; child i is (first + i) * 64 bytes behind the node), then
// the entry count n (byte 3, absent when full), then n - 1 keys of L bytes.
// Leaves: count at byte 1 (absent when full), n - 1 keys, n u16 values
// (little-endian). A key is the last L bytes of an address. Value 0 means no
// country; 1..676 stand for AA..ZZ.
//
// Threads: getCountry runs on many threads at once without a lock; the table
// and the opened database are read-only after start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The two blocks of a built-in table, each a multiple of 64 bytes.
struct CountryTable {
  std::vector<uint8_t> ipv4;
  std::vector<uint8_t> ipv6;
};

// Entries of a full node of key length L.
uint32_t fullInnerEntries(uint32_t keyLength);
uint32_t fullLeafEntries(uint32_t keyLength);
// The number of the node's n - 1 ascending keys that are not above `part`.
size_t countryNodeIndex(const uint8_t* keys, size_t entryCount, size_t keyLength, const uint8_t* part);
// "AA".."ZZ" for 1..676, empty for 0 and anything else.
std::string countryCodeOf(uint16_t value);
// Looks the numeric address text up in the table ("." selects the IPv4
// block); conversion failures are logged and give an empty code.
std::string getCountryFor(const CountryTable& table, std::string_view address);
// The table compiled into the program.
CountryTable builtInCountryTable();

class CountryLookup {
 public:
  CountryLookup() = default;
  ~CountryLookup();
  CountryLookup(const CountryLookup&) = delete;
  CountryLookup& operator=(const CountryLookup&) = delete;

  // Opens the MaxMind database; false (after its WARNING lines) when the path
  // is empty, the library or one of its functions is missing, or the file
  // does not open.
  bool openDatabase(const std::string& path);
  void prepareBuiltInTable();
  // Replaces the built-in table (tests bring their own trees).
  void useTable(CountryTable table) { m_Table = std::move(table); }
  bool usesDatabase() const { return m_UseDatabase; }

  std::string getCountry(const std::string& address) const;

 private:
  struct MaxMind;
  std::string lookupDatabase(const std::string& address) const;

  bool m_UseDatabase = false;
  void* m_Library = nullptr;
  MaxMind* m_MaxMind = nullptr;  // bound functions and the opened database
  CountryTable m_Table;
};
