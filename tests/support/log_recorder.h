#pragma once
// Records the log lines written while it lives, from any thread, so tests
// can wait for a line and check its level and channel.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

class LogRecorder : public LogBase {
 public:
  LogRecorder() { joinLog(); }
  ~LogRecorder() override { leaveLog(); }
  struct Line {
    std::string text;
    LogLevel level = LOG_CRITICAL;
    std::string channel;
  };

  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t, const std::string&,
             const std::string&) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.push_back({text, level, channel});
    m_Changed.notify_all();
  }

  // The first line whose text starts with `prefix`, waiting up to `timeout`.
  bool waitFor(const std::string& prefix, Line* found = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] {
      for (const Line& line : m_Lines) {
        if (line.text.rfind(prefix, 0) != 0) continue;
        if (found != nullptr) *found = line;
        return true;
      }
      return false;
    });
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const Line& line : m_Lines) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Line> m_Lines;
};
