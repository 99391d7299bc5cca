#pragma once
// A set of IPv4 and IPv6 address ranges read from a list file (the query
// allow and deny lists), with a fast membership test.
//
// File: one address or address/prefix per line; blank lines and lines that
// start with "#" are skipped. Several file names may be given, separated by
// "|"; the first that exists is read. A missing file is created once per
// run with the default entries.
//
// Threads: contains() takes the reader lock, load() the writer lock only to
// swap the content; any thread may call either.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "thread/mutex.h"

class CIDRManager {
 public:
  explicit CIDRManager(std::string name);

  // Chooses the file, creates it when needed, reads it and replaces the
  // content when its entries changed. 0 on success (also when the file
  // cannot be opened: WARNING, content kept); ERROR_invalid_parameter for a
  // bad line and ERROR_file_input_output_error when no file exists any more;
  // on an error the content is kept.
  ResultCode load(std::string_view fileList, const std::vector<std::string>& defaultEntries);

  // Whether the address text (IPv6, scope allowed, or dotted IPv4) lies in
  // a range. An IPv4-mapped IPv6 address is looked up among IPv6 ranges.
  bool contains(std::string_view addressText) const;

  const std::string& name() const { return m_Name; }
  // "address/prefix, " per accepted entry, as written in the file.
  std::string summary() const;

 private:
  using U128 = unsigned __int128;

  std::atomic<bool> m_DefaultFileWritten{false};
  const std::string m_Name;

  mutable SharedMutex m_Lock;
  std::string m_Summary GUARDED_BY(m_Lock);            // m_Lock
  std::vector<uint32_t> m_V4Ends GUARDED_BY(m_Lock);   // m_Lock; ascending, ends with a 0xFFFFFFFF sentinel
  std::vector<uint32_t> m_V4Masks GUARDED_BY(m_Lock);  // m_Lock; one per range
  std::vector<U128> m_V6Ends GUARDED_BY(m_Lock);       // m_Lock; ascending, ends with an all-ones sentinel
  std::vector<U128> m_V6Masks GUARDED_BY(m_Lock);      // m_Lock
};
