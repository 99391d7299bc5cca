#pragma once
// The four lookup tables built from the settings file: exact names and
// wildcard suffixes, each for IPv4 answers and for IPv4+6 answers.
//
// Thread safety: one mutex guards all four tables. A reload swaps their
// whole contents under it, so a lookup never sees a half-filled table.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "kldns/settings_line.h"
#include "thread/mutex.h"

namespace kldns {

enum class LookupFamily {
  ipv4,     // the first IPv4 entry of a line
  ipv4And6  // every entry of a line
};

class LookupTables {
 public:
  // Empties the tables and refills them from `file`, writing the warnings
  // and the "Scanned" summary to `out`. A missing file leaves them empty.
  void loadSettings(const std::filesystem::path& file, std::ostream& out);

  // The value configured for `key` (compared byte for byte) in `family`:
  // the exact name, else the longest wildcard suffix starting at a ".",
  // else the catch-all "*". Copied to `destination`; returns its length,
  // 0 when nothing matches.
  std::size_t lookupName(std::string_view key, LookupFamily family, std::string& destination) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;

  mutable Mutex m_mutex;
  Table m_ipv4Exact GUARDED_BY(m_mutex);
  Table m_ipv4Wildcard GUARDED_BY(m_mutex);
  Table m_ipv46Exact GUARDED_BY(m_mutex);
  Table m_ipv46Wildcard GUARDED_BY(m_mutex);
};

}  // namespace kldns
