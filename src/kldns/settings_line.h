#pragma once
// One line of the lookup settings file, "ident=value": the ident is a host
// name (lower-cased; a leading "*" makes it a wildcard), the value either
// the no-answer marker or a list of IPv4 "a.b.c.d:port" and IPv6
// "[address]:port" entries separated by single commas, spaces or tabs.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace kldns {

inline constexpr std::string_view kSettingsFileName = "kldns_settings.ini";
// A name configured with this value gets no answer at all.
inline constexpr std::string_view kNoResponse = "NORESPONSE";
// Longest ident and longest raw value a line may hold.
inline constexpr std::size_t kMaxIdentOrValue = 1024;

struct SettingsEntry {
  bool valid = false;
  // Lower-cased; a wildcard still begins with "*".
  std::string ident;
  // The line's first usable IPv4 entry, normalised, or the marker; empty
  // when the line has none.
  std::string ipv4List;
  // Every usable entry in file order, normalised and joined with ",", or
  // the marker.
  std::string ipv46List;
};

// Parses `line` (numbered `lineNumber` for the warnings). Rejected lines and
// entries whose address does not convert write a warning to `out`; lines
// without "=" and comment lines are skipped silently.
SettingsEntry parseSettingsLine(std::string_view line, std::size_t lineNumber, std::ostream& out);

// The three-line warning about `line`, with `detail` in the middle.
void writeInvalidLineWarning(std::ostream& out, std::size_t lineNumber, std::string_view detail, std::string_view line);

}  // namespace kldns
