/*
 * Fills four maps from the settings file and answers name lookups out of them. Each line goes
 * through parseSettingsLine(), and a valid one is filed by exact or wildcard ident and by address
 * family. A lookup picks the two maps of its family and tries the exact one first. Both methods
 * hold the same mutex throughout, so a lookup waits while a reload reads the file.
 */
#include "kldns/lookup_tables.h"

#include <fstream>

#include "thread/mutex.h"

namespace kldns {

void LookupTables::loadSettings(const std::filesystem::path& file, std::ostream& out) {
  LockGuard lock(m_mutex);
  std::ifstream in(file, std::ios::binary);
  m_ipv4Exact.clear();
  m_ipv4Wildcard.clear();
  m_ipv46Exact.clear();
  m_ipv46Wildcard.clear();

  std::string line;
  for (std::size_t lineNumber = 1; std::getline(in, line); ++lineNumber) {
    SettingsEntry entry = parseSettingsLine(line, lineNumber, out);
    if (!entry.valid) continue;
    const bool wildcard = !entry.ident.empty() && entry.ident.front() == '*';
    // Without its star, "*.example.com" is stored as ".example.com" and a lone "*" as the empty
    // key, the forms lookupName() searches for.
    if (wildcard) entry.ident.erase(0, 1);
    // The first line that names an ident keeps each table's value; a later
    // one may still fill a table the first left empty.
    bool duplicate = false;
    if (!entry.ipv4List.empty())
      duplicate |= !(wildcard ? m_ipv4Wildcard : m_ipv4Exact).emplace(entry.ident, entry.ipv4List).second;
    // An IPv6-only line followed by an IPv4 line for the same ident fills the IPv4 table from the
    // second, yet keeps the first value here and warns.
    if (!entry.ipv46List.empty())
      duplicate |= !(wildcard ? m_ipv46Wildcard : m_ipv46Exact).emplace(entry.ident, entry.ipv46List).second;
    if (duplicate) {
      out << "Warning, duplicate ident in " << kSettingsFileName << ':' << lineNumber << '\n'
          << "  Offending line: " << line << '\n';
    }
  }

  out << "Scanned " << kSettingsFileName << ", number of entries ipv4: " << m_ipv4Exact.size() << " normal and "
      << m_ipv4Wildcard.size() << " wildcards; ipv4+6:" << m_ipv46Exact.size() << " normal and "
      << m_ipv46Wildcard.size() << " wildcards." << std::endl;
}

std::size_t LookupTables::lookupName(std::string_view key, LookupFamily family, std::string& destination) const {
  LockGuard lock(m_mutex);
  const Table& exact = family == LookupFamily::ipv4 ? m_ipv4Exact : m_ipv46Exact;
  const Table& wildcard = family == LookupFamily::ipv4 ? m_ipv4Wildcard : m_ipv46Wildcard;

  auto found = exact.find(key);
  if (found == exact.end()) {
    // Suffixes from the left, so the longest matching wildcard wins.
    found = wildcard.end();
    // For "a.b.example" this tries ".b.example", then ".example"; a key without a dot goes
    // straight to the catch-all.
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos && found == wildcard.end();
         dot = key.find('.', dot + 1))
      found = wildcard.find(key.substr(dot));
    if (found == wildcard.end()) found = wildcard.find(std::string_view{});
    if (found == wildcard.end()) return 0;
  }
  destination = found->second;
  return destination.size();
}

}  // namespace kldns
