/*
 * Turns a list of addresses and prefixes into disjoint, sorted ranges and answers membership by
 * binary search. Loading works on local data: each line is parsed and passed to addEntry, then
 * buildRanges makes parallel arrays of range ends and masks, which are swapped in under the writer
 * lock. A lookup takes the reader lock and searches the arrays of the address's own family. The
 * search is correct only while the ranges are disjoint and ascending, which addEntry and
 * buildRanges ensure between them.
 */
#include "query/cidr_manager.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <fstream>
#include <optional>

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/text/custom_string_helpers.h"
#include "log/log.h"
#include "thread/mutex.h"

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChannel = "CIDRManager";
// The carriage return makes files with CRLF line ends read the same; tabs are not trimmed.
constexpr std::string_view kTrim = " \r\n";

// One collected entry; V is uint32_t or unsigned __int128.
template <typename V>
struct Entry {
  V network;
  V mask;
  int prefix;
};

template <typename V>
V maskFor(int prefix) {
  constexpr int bits = sizeof(V) * 8;
  // Shifting by the full width of V is undefined, so prefix 0 is answered apart. For 32 bits,
  // prefix 24 shifts all ones left by 8 and gives 0xFFFFFF00.
  return prefix == 0 ? V(0) : static_cast<V>(~V(0) << (bits - prefix));
}

// Keeps the collection free of nested ranges: an entry inside one already
// there adds nothing; entries inside the new one give way to it.
template <typename V>
void addEntry(std::vector<Entry<V>>& entries, V address, int prefix) {
  const V mask = maskFor<V>(prefix);
  const V network = address & mask;
  for (const auto& e : entries) {
    if (e.prefix <= prefix && (network & e.mask) == e.network) return;
  }
  std::erase_if(entries, [&](const Entry<V>& e) { return e.prefix > prefix && (e.network & mask) == network; });
  entries.push_back({network, mask, prefix});
}

// Sorting by network also puts the ends in ascending order, because the ranges are disjoint.
template <typename V>
void buildRanges(std::vector<Entry<V>>& entries, std::vector<V>& ends, std::vector<V>& masks) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.network < b.network; });
  ends.clear();
  masks.clear();
  for (const auto& e : entries) {
    ends.push_back(e.network | static_cast<V>(~e.mask));
    masks.push_back(e.mask);
  }
  // This end has no mask, so ends is one longer than masks, and lower_bound finds an element for
  // every address.
  ends.push_back(static_cast<V>(~V(0)));
}

template <typename V>
bool inRanges(const std::vector<V>& ends, const std::vector<V>& masks, V address) {
  const auto it = std::lower_bound(ends.begin(), ends.end(), address);
  const auto index = static_cast<std::size_t>(it - ends.begin());
  if (index >= masks.size()) return false;  // the sentinel
  return (address & masks[index]) == (ends[index] & masks[index]);
}

unsigned __int128 toU128(const asio::ip::address_v6& address) {
  unsigned __int128 value = 0;
  // The bytes come most significant first, so numeric order equals address order. A scope id is
  // not among them and plays no part in matching.
  for (const unsigned char byte : address.to_bytes()) value = (value << 8) | byte;
  return value;
}

std::optional<asio::ip::address_v6> parseV6(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<uint32_t> parseV4(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_uint();
}

// A 16-bit number with an optional sign; a negative value wraps as a 16-bit
// unsigned number would (so -1 reads as 65535).
std::optional<uint32_t> parsePrefix(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Five digits at most keep the sum far from overflow, and 99999 is refused further down. Leading
  // zeros count as digits, so 000024 is refused here.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  // The final mask matters for "-0": 65536 - 0 becomes 0 again.
  return negative ? (65536 - value) & 0xFFFF : value;
}

// The file to read: the first of the "|"-separated names that exists, or
// the first name when none does.
std::pair<std::string, bool> chooseFile(std::string_view fileList) {
  std::vector<std::string_view> candidates;
  std::size_t start = 0;
  while (start <= fileList.size()) {
    // npos is clamped to the length, so the last name runs to the end of the text and the next
    // start ends the loop.
    const std::size_t bar = std::min(fileList.find('|', start), fileList.size());
    if (bar > start) candidates.push_back(fileList.substr(start, bar - start));
    start = bar + 1;
  }
  for (const std::string_view candidate : candidates) {
    std::string trimmed = trimString(candidate, kTrim);
    if (CustomFileHelpers::isRegularFile(trimmed)) return {trimmed, true};
  }
  return {candidates.empty() ? std::string() : std::string(candidates.front()), false};
}

}  // namespace

CIDRManager::CIDRManager(std::string name) : m_Name(std::move(name)) {
  // With only the sentinel and no mask, contains answers false for every address until a load
  // brings entries.
  m_V4Ends.push_back(0xFFFFFFFFu);
  m_V6Ends.push_back(~U128(0));
}

ResultCode CIDRManager::load(std::string_view fileList, const std::vector<std::string>& defaultEntries) {
  auto [fileName, exists] = chooseFile(fileList);
  if (!exists) {
    // The exchange lets a single call per object try to create the file, even when several threads
    // load at once.
    if (m_DefaultFileWritten.exchange(true)) return ERROR_file_input_output_error;
    // Made only if it is still missing: a list the administrator writes
    // between the look and the write is read, never emptied.
    if (std::FILE* created = std::fopen(fileName.c_str(), "wx")) {
      for (const std::string& entry : defaultEntries) std::fprintf(created, "%s\n", entry.c_str());
      std::fclose(created);
    }
  }

  std::ifstream in(fileName);
  // A directory opens as a stream but cannot be read.
  if (!in || !CustomFileHelpers::isRegularFile(fileName)) {
    logMessage("unable to load " + m_Name + ", filename: " + fileName, LOG_WARNING, kChannel, 0);
    return ERROR_ok;
  }

  std::vector<Entry<uint32_t>> v4;
  std::vector<Entry<U128>> v6;
  std::string summary;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view entry = trimView(line, kTrim);
    if (entry.empty() || entry.front() == '#') continue;
    const std::size_t slash = entry.find('/');
    const std::string_view addressText = entry.substr(0, slash);
    const bool isV6 = addressText.find(':') != std::string_view::npos;
    const uint32_t fullLength = isV6 ? 128 : 32;
    uint32_t prefix = fullLength;
    if (slash != std::string_view::npos) {
      const auto parsed = parsePrefix(entry.substr(slash + 1));
      if (!parsed) {
        logMessage("Invalid mask " + std::string(entry) +
                       " bad lexical cast: source type value could not be interpreted as target",
                   LOG_ERROR, kChannel, 0);
        return ERROR_invalid_parameter;
      }
      prefix = *parsed == 65535 ? fullLength : *parsed;
    }
    std::optional<asio::ip::address_v6> v6Address;
    std::optional<uint32_t> v4Address;
    if (isV6) {
      v6Address = parseV6(addressText);
    } else {
      v4Address = parseV4(addressText);
    }
    if (!v6Address && !v4Address) {
      logMessage("Invalid ip address " + std::string(addressText), LOG_ERROR, kChannel, 0);
      return ERROR_invalid_parameter;
    }
    if (prefix > fullLength) {
      logMessage("Invalid mask " + std::string(addressText) + "/" + std::to_string(prefix), LOG_ERROR, kChannel, 0);
      return ERROR_invalid_parameter;
    }
    if (isV6) {
      addEntry<U128>(v6, toU128(*v6Address), static_cast<int>(prefix));
    } else {
      addEntry<uint32_t>(v4, *v4Address, static_cast<int>(prefix));
    }
    summary += std::string(addressText) + "/" + std::to_string(prefix) + ", ";
  }

  std::vector<uint32_t> v4Ends, v4Masks;
  std::vector<U128> v6Ends, v6Masks;
  buildRanges(v4, v4Ends, v4Masks);
  buildRanges(v6, v6Ends, v6Masks);
  {
    UniqueLock lock(m_Lock);
    // Equal text means equal ranges, so the swap and the log line are skipped. Reordered lines
    // count as a change.
    if (summary == m_Summary) return ERROR_ok;
    m_Summary = summary;
    // The old arrays move into the locals and are freed on return, after the lock has been
    // released.
    m_V4Ends.swap(v4Ends);
    m_V4Masks.swap(v4Masks);
    m_V6Ends.swap(v6Ends);
    m_V6Masks.swap(v6Masks);
  }
  logMessage("updated " + m_Name + " ips: " + summary, LOG_INFO, kChannel, 0);
  return ERROR_ok;
}

bool CIDRManager::contains(std::string_view addressText) const {
  // Dotted IPv4 text fails this parse and gets the second one. Both parses run before the lock is
  // taken; text that is neither kind is in no range.
  if (const auto v6 = parseV6(addressText)) {
    SharedLock lock(m_Lock);
    return inRanges(m_V6Ends, m_V6Masks, toU128(*v6));
  }
  if (const auto v4 = parseV4(addressText)) {
    SharedLock lock(m_Lock);
    return inRanges(m_V4Ends, m_V4Masks, *v4);
  }
  return false;
}

std::string CIDRManager::summary() const {
  // The copy is made under the lock, since load may replace the text as soon as it is released.
  SharedLock lock(m_Lock);
  return m_Summary;
}
