/*
 * Parses one settings line into a lower-cased ident and two address lists, one with the first IPv4
 * entry and one with every usable entry. parseSettingsLine() cuts the line at its first "=",
 * splits the value, then checks and rewrites each entry's port and address before adding it. For
 * such a list, valid is set only after the last entry, so an early return rejects the line
 * whatever the lists hold by then.
 */
#include "kldns/settings_line.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <optional>
#include <vector>

#include "kldns/port_text.h"

namespace kldns {
namespace {

// The value split at every comma, space and tab; neighbouring separators
// and separators at either end give empty entries.
std::vector<std::string_view> splitEntries(std::string_view value) {
  std::vector<std::string_view> entries;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = value.find_first_of(", \t", begin);
    // An empty value still gives one empty entry, and "a,,b" gives "a", "" and "b".
    entries.push_back(value.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return entries;
    begin = end + 1;
  }
}

// The address in standard text form, or nothing when it does not convert.
// An embedded NUL never passes: the conversion would stop reading there.
std::optional<std::string> normalisedAddress(std::string_view address, bool ipv6) {
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  std::string text;
  if (ipv6) {
    const auto converted = boost::asio::ip::make_address_v6(std::string(address), error);
    if (!error) text = converted.to_string();
  } else {
    const auto converted = boost::asio::ip::make_address_v4(std::string(address), error);
    if (!error) text = converted.to_string();
  }
  if (error) return std::nullopt;
  return text;
}

void appendEntry(std::string& list, const std::string& entry) {
  if (!list.empty()) list += ',';
  list += entry;
}

}  // namespace

void writeInvalidLineWarning(std::ostream& out, std::size_t lineNumber, std::string_view detail,
                             std::string_view line) {
  out << "Warning, invalid ident=value pair in " << kSettingsFileName << ':' << lineNumber << '\n'
      << detail << '\n'
      << "  Offending line: " << line << '\n';
}

SettingsEntry parseSettingsLine(std::string_view line, std::size_t lineNumber, std::ostream& out) {
  SettingsEntry entry;
  // Lines read in binary mode can still end in a carriage return, which would otherwise become
  // part of the value.
  const std::string_view text = line.substr(0, line.find_first_of("\r\n"));
  const std::size_t equals = text.find('=');
  // A found "=" means the text is not empty, so front() is reached only when there is a character
  // to read.
  if (equals == std::string_view::npos || text.front() == '#') return entry;

  const std::string_view ident = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  if (ident.size() > kMaxIdentOrValue || value.size() > kMaxIdentOrValue) {
    writeInvalidLineWarning(
        out, lineNumber, "  Ident and value have a max of " + std::to_string(kMaxIdentOrValue) + " characters.", line);
    return entry;
  }
  entry.ident.reserve(ident.size());
  // ASCII letters only: other bytes pass unchanged, as the C locale maps them.
  for (const char c : ident) entry.ident += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  // The marker has no colon, so the entry loop would reject it; it must match the whole value,
  // case included.
  if (value == kNoResponse) {
    entry.ipv4List = entry.ipv46List = std::string(kNoResponse);
    entry.valid = true;
    return entry;
  }

  for (const std::string_view item : splitEntries(value)) {
    std::string_view address;
    std::string_view port;
    bool ipv6 = false;
    // The bracket form is tried first because an IPv6 address has colons of its own. In "[::1]:80"
    // the "]:" is at 4, giving address "::1" and port "80".
    if (const std::size_t close = item.find("]:"); close != std::string_view::npos) {
      if (item.front() != '[') {
        writeInvalidLineWarning(out, lineNumber, "  invalid ipv6 address", line);
        return entry;
      }
      address = item.substr(1, close - 1);
      port = item.substr(close + 2);
      ipv6 = true;
    } else if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      address = item.substr(0, colon);
      port = item.substr(colon + 1);
    } else {
      writeInvalidLineWarning(out, lineNumber, "  invalid ip address", line);
      return entry;
    }

    std::string portText;
    if (port == "$PORT") {
      // The client fills in its own port.
      portText = port;
    } else if (const auto number = parsePortText(port)) {
      portText = std::to_string(*number);
    } else {
      writeInvalidLineWarning(out, lineNumber, "  invalid port", line);
      return entry;
    }

    // An address that does not convert drops this entry only.
    const auto normalised = normalisedAddress(address, ipv6);
    if (!normalised) {
      writeInvalidLineWarning(out, lineNumber, ipv6 ? "  invalid ipv6 address" : "  invalid ipv4 address", line);
      continue;
    }
    if (ipv6) {
      appendEntry(entry.ipv46List, "[" + *normalised + "]:" + portText);
    } else {
      const std::string normalisedEntry = *normalised + ":" + portText;
      if (entry.ipv4List.empty()) entry.ipv4List = normalisedEntry;
      appendEntry(entry.ipv46List, normalisedEntry);
    }
  }
  // Reached even when every address was dropped; both lists are then empty and the loader stores
  // nothing for the line.
  entry.valid = true;
  return entry;
}

}  // namespace kldns
