/*
 * Turns an address into a country code by one of two routes, chosen by m_UseDatabase. openDatabase
 * binds the functions of libmaxminddb by name and sets the flag only once the file is open;
 * without it getCountry walks the tree in m_Table through getCountryFor. So openDatabase comes
 * first, then prepareBuiltInTable, which fills the table only when no database is in use. An
 * address the database does not know gives an empty code and is not tried in the table.
 */
#include "lookup/country_lookup.h"

#include <dlfcn.h>
#include <maxminddb.h>

#include <cstring>
#include <type_traits>

#include "log/log.h"
#include "lookup/kl3a_network.h"

namespace {
constexpr const char* kChannel = "GeoIP";
constexpr size_t kNodeSize = 64;

// One node of the delivered dataset per block: a leaf without keys whose
// single value is 0, so every address reads "no country". The layout and
// the search are the same for any larger dataset.
CountryTable emptyCountryTable() {
  CountryTable table;
  table.ipv4.assign(kNodeSize, 0);
  table.ipv4[0] = 0x80 | 4;  // leaf, L = 4
  table.ipv4[1] = 1;         // one entry, no keys, value 0
  table.ipv6.assign(kNodeSize, 0);
  table.ipv6[0] = 0x80 | 16;
  table.ipv6[1] = 1;
  return table;
}
}  // namespace

// The 3-byte header leaves 61 bytes, and n entries need n - 1 keys: L = 4 gives 15 keys and 16
// entries, 63 bytes in all.
uint32_t fullInnerEntries(uint32_t keyLength) { return 61 / keyLength + 1; }
// 1 + (n - 1) * L + 2 * n must stay within 64: L = 4 gives 67 / 6 = 11 entries, which take 1 + 40
// + 22 = 63 bytes.
uint32_t fullLeafEntries(uint32_t keyLength) { return (63 + keyLength) / (keyLength + 2); }

// Binary search where a key is the lowest part of the entry to its right, so an equal key gives
// middle + 1. With keys 10, 20, 30, part 15 gives 1 and part 20 gives 2. entryCount must be at
// least 1, or high wraps around.
size_t countryNodeIndex(const uint8_t* keys, size_t entryCount, size_t keyLength, const uint8_t* part) {
  size_t low = 0;
  size_t high = entryCount - 1;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    const int order = std::memcmp(keys + middle * keyLength, part, keyLength);
    if (order == 0) return middle + 1;
    if (order > 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

std::string countryCodeOf(uint16_t value) {
  if (value == 0 || value > 676) return {};
  // 83 gives 82 / 26 = 3 and 82 % 26 = 4, so "DE".
  return {static_cast<char>('A' + (value - 1) / 26), static_cast<char>('A' + (value - 1) % 26)};
}

std::string getCountryFor(const CountryTable& table, std::string_view address) {
  const std::string text(address);
  const bool v4 = text.find('.') != std::string::npos;
  const std::vector<uint8_t>& block = v4 ? table.ipv4 : table.ipv6;
  const size_t width = v4 ? 4 : 16;

  sockaddr_storage resolved{};
  if (!KL3ANetwork::ResolveHostName(text, "1", resolved)) {
    logMessage("Error converting " + text + " to ip number", LOG_ERROR, "", 0);
    return {};
  }
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  if (!KL3ANetwork::SockAddrToBinaryIPAndPort(resolved, ip, port) || ip.size() != width) {
    logMessage("Error getting binary ip struct for " + text, LOG_ERROR, "", 0);
    return {};
  }

  size_t offset = 0;
  for (;;) {
    // An empty block fails here on the first pass, so a table must be in place before the first
    // lookup. The CRITICAL line ends the process.
    if (offset >= block.size()) {
      logMessage("assert failed in getCountryFor(" + text + "). offset=" + std::to_string(offset) +
                     " max=" + std::to_string(block.size()),
                 LOG_CRITICAL, kChannel, 0);
      return {};
    }
    const uint8_t* node = block.data() + offset;
    const size_t keyLength = node[0] & 0x3f;
    const bool full = (node[0] & 0x40) != 0;
    const bool leaf = (node[0] & 0x80) != 0;
    size_t keysAt = 0;
    size_t entries = 0;
    if (leaf) {
      entries = full ? fullLeafEntries(static_cast<uint32_t>(keyLength)) : node[1];
      keysAt = full ? 1 : 2;
    } else {
      entries = full ? fullInnerEntries(static_cast<uint32_t>(keyLength)) : node[3];
      keysAt = full ? 3 : 4;
    }
    const size_t end = keysAt + (entries - 1) * keyLength + (leaf ? 2 * entries : 0);
    // Checked before any key or value is read, since both must lie inside the node and the key
    // inside the address. With entries 0 the subtraction above wraps, so that case has its own
    // test.
    if (keyLength == 0 || keyLength > width || entries == 0 || end > kNodeSize) {
      logMessage("assert failed in getCountryFor(" + text + "). broken node at offset=" + std::to_string(offset),
                 LOG_CRITICAL, kChannel, 0);
      return {};
    }
    const size_t index = countryNodeIndex(node + keysAt, entries, keyLength, ip.data() + width - keyLength);
    if (leaf) {
      const uint8_t* value = node + keysAt + (entries - 1) * keyLength + 2 * index;
      return countryCodeOf(static_cast<uint16_t>(value[0] | (value[1] << 8)));
    }
    const size_t firstChild = node[1] | (node[2] << 8);
    // The step counts from this node, not from the block's start: at offset 64, firstChild 1 and
    // index 2 lead to 64 + 3 * 64 = 256.
    offset += (firstChild + index) * kNodeSize;
  }
}

CountryTable builtInCountryTable() { return emptyCountryTable(); }

// The library's functions, bound by name, and the opened database.
struct CountryLookup::MaxMind {
  int (*open)(const char*, uint32_t, MMDB_s*) = nullptr;
  MMDB_lookup_result_s (*lookupString)(const MMDB_s*, const char*, int*, int*) = nullptr;
  int (*getValue)(MMDB_entry_s*, MMDB_entry_data_s*, ...) = nullptr;
  void (*close)(MMDB_s*) = nullptr;
  const char* (*strerror)(int) = nullptr;
  MMDB_s database{};
  bool opened = false;
};

CountryLookup::~CountryLookup() {
  // The close function lives in the loaded library, so the database is closed before dlclose.
  // After a failed open there is nothing to close, which opened records.
  if (m_MaxMind != nullptr && m_MaxMind->opened) m_MaxMind->close(&m_MaxMind->database);
  delete m_MaxMind;
  if (m_Library != nullptr) dlclose(m_Library);
}

bool CountryLookup::openDatabase(const std::string& path) {
  if (path.empty()) return false;
  m_Library = dlopen("libmaxminddb.so.0", RTLD_NOW | RTLD_LOCAL);
  if (m_Library == nullptr) m_Library = dlopen("libmaxminddb.so", RTLD_NOW | RTLD_LOCAL);
  if (m_Library == nullptr) {
    logMessage("maxminddb library not found, disabling MMDB usage", LOG_WARNING, kChannel, 0);
    return false;
  }
  m_MaxMind = new MaxMind;
  auto bind = [this](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(m_Library, name));
    return slot != nullptr;
  };
  const bool bound = bind(m_MaxMind->open, "MMDB_open") && bind(m_MaxMind->lookupString, "MMDB_lookup_string") &&
                     bind(m_MaxMind->getValue, "MMDB_get_value") && bind(m_MaxMind->close, "MMDB_close") &&
                     bind(m_MaxMind->strerror, "MMDB_strerror");
  if (!bound) {
    logMessage("maxminddb library found but import mismatch, disabling MMDB usage", LOG_WARNING, kChannel, 0);
    return false;
  }
  const int status = m_MaxMind->open(path.c_str(), MMDB_MODE_MMAP, &m_MaxMind->database);
  if (status != MMDB_SUCCESS) {
    logMessage(std::string("mmdb database open returned failure (check mmdbpath) : ") + m_MaxMind->strerror(status),
               LOG_WARNING, kChannel, 0);
    logMessage("falling back to standard implementation", LOG_WARNING, kChannel, 0);
    return false;
  }
  m_MaxMind->opened = true;
  m_UseDatabase = true;
  logMessage("mmdb database found and will be used for geoip lookups", LOG_INFO, kChannel, 0);
  return true;
}

void CountryLookup::prepareBuiltInTable() {
  // This overwrites a table set earlier by useTable, so useTable has to come after it.
  if (!m_UseDatabase) m_Table = builtInCountryTable();
}

std::string CountryLookup::getCountry(const std::string& address) const {
  return m_UseDatabase ? lookupDatabase(address) : getCountryFor(m_Table, address);
}

std::string CountryLookup::lookupDatabase(const std::string& address) const {
  int resolveError = 0;
  int databaseError = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      m_MaxMind->lookupString(&m_MaxMind->database, address.c_str(), &resolveError, &databaseError);
  if (resolveError != 0 || databaseError != MMDB_SUCCESS || !result.found_entry) return {};
  MMDB_entry_data_s data{};
  if (m_MaxMind->getValue(&result.entry, &data, "country", "iso_code", static_cast<const char*>(nullptr)) !=
          MMDB_SUCCESS ||
      !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  // The library's string has no terminating zero, so the length must be passed along.
  return std::string(data.utf8_string, data.data_size);
}
