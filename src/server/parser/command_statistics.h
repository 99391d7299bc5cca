#pragma once
// Calls and time per command word, reported to the log every
// logquerytiminginterval seconds. Words of the command table are always
// counted; other words only until 64 of them are known, so a stream of
// made-up words cannot grow the map without bound.
//
// Threads: any; the map has its own mutex.

#include <cstdint>
#include <map>
#include <string>

#include "thread/mutex.h"

class CommandStatistics {
 public:
  static constexpr size_t kMaxUnknownWords = 64;

  CommandStatistics();

  // One dispatched command took `microseconds`; `known` when the word is in
  // the command table.
  void record(const std::string& word, bool known, uint64_t microseconds);

  // Logs the whole table when `intervalSeconds` have passed since the last
  // report (or since construction).
  void reportIfDue(uint32_t intervalSeconds);

  size_t entryCount() const;

 private:
  struct Entry {
    uint64_t calls = 0;
    uint64_t totalMicroseconds = 0;
  };

  mutable Mutex m_Mutex;
  std::map<std::string, Entry> m_Entries GUARDED_BY(m_Mutex);
  size_t m_UnknownWords GUARDED_BY(m_Mutex) = 0;
  uint64_t m_LastReport GUARDED_BY(m_Mutex);  // steady ms
};
