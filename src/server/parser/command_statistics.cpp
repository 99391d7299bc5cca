/*
 * Adds up calls and time per command word under one mutex and writes the totals to the log at
 * intervals. A report does not reset the entries, so the figures run from construction.
 */
#include "server/parser/command_statistics.h"

#include "common/time/steady_clock.h"
#include "log/log.h"
#include "thread/mutex.h"

CommandStatistics::CommandStatistics() : m_LastReport(steadyNowMs()) {}

void CommandStatistics::record(const std::string& word, bool known, uint64_t microseconds) {
  LockGuard<Mutex> lock(m_Mutex);
  auto it = m_Entries.find(word);
  if (it == m_Entries.end()) {
    if (!known) {
      // Stops only new unknown words: the 65th distinct one is dropped, while the 64 already in
      // the map keep counting.
      if (m_UnknownWords >= kMaxUnknownWords) return;
      ++m_UnknownWords;
    }
    it = m_Entries.emplace(word, Entry{}).first;
  }
  it->second.calls += 1;
  it->second.totalMicroseconds += microseconds;
}

void CommandStatistics::reportIfDue(uint32_t intervalSeconds) {
  LockGuard<Mutex> lock(m_Mutex);
  // Widened before multiplying, since 4294968 seconds times 1000 no longer fits in 32 bits. The
  // lock stays held while logging, so record() waits for the report to finish.
  if (!intervalElapsedRestart(m_LastReport, static_cast<uint64_t>(intervalSeconds) * 1000)) return;
  logMessage("begin------------------------------ COMMAND STATISTICS ------------------------------begin", LOG_INFO,
             "ServerParser", 0);
  for (const auto& [word, entry] : m_Entries) {
    std::string line = "cmd: " + word + ", calls: " + std::to_string(entry.calls) +
                       ", time: " + std::to_string(entry.totalMicroseconds);
    // Guards the division and leaves the field out when no time was measured. The average is cut
    // to whole microseconds: 10 over 4 calls prints 2.
    if (entry.calls != 0 && entry.totalMicroseconds != 0) {
      line += ", timePerCall: " + std::to_string(entry.totalMicroseconds / entry.calls);
    }
    logMessage(line, LOG_INFO, "ServerParser", 0);
  }
  logMessage("end-------------------------------- COMMAND STATISTICS --------------------------------end", LOG_INFO,
             "ServerParser", 0);
}

size_t CommandStatistics::entryCount() const {
  LockGuard<Mutex> lock(m_Mutex);
  return m_Entries.size();
}
