/*
 * Joins the log on construction and leaves it on destruction, so a test declares one before the
 * code it watches and then reads the copied lines in the order written.
 */
#pragma once
// A log sink for tests: keeps every line written while it exists.

#include <string>
#include <vector>

#include "log/log.h"

struct LoggedLine {
  std::string text;
  LogLevel level;
  std::string channel;
  uint64_t serverId;
};

class RecordingLogSink : public LogBase {
 public:
  RecordingLogSink() { joinLog(); }
  ~RecordingLogSink() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId, const std::string&,
             const std::string&) override {
    // The last two strings are dropped.
    lines.push_back({text, level, channel, serverId});
  }
  std::vector<LoggedLine> lines;
};
