#pragma once
// A recording log sink that the query pool threads may write to while the
// test thread reads it.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

struct QueryLogLine {
  std::string text;
  LogLevel level;
  std::string channel;
  uint64_t serverId;
};

class LockedLogSink : public LogBase {
 public:
  LockedLogSink() { joinLog(); }
  ~LockedLogSink() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId, const std::string&,
             const std::string&) override {
    std::lock_guard lock(m_Mutex);
    m_Lines.push_back({text, level, channel, serverId});
  }
  std::vector<QueryLogLine> lines() const {
    std::lock_guard lock(m_Mutex);
    return m_Lines;
  }
  // Lines whose text starts with `prefix`.
  std::vector<QueryLogLine> starting(const std::string& prefix) const {
    std::vector<QueryLogLine> found;
    for (auto& l : lines()) {
      if (l.text.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(m_Mutex);
    m_Lines.clear();
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<QueryLogLine> m_Lines;
};
