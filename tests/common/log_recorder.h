#pragma once
// A log sink for tests: records every line written while it exists.

#include <string>
#include <vector>

#include "log/log.h"

struct RecordedLogLine {
  std::string text;
  int32_t level;
  std::string channel;
  uint64_t serverId;
};

class LogRecorder : public LogBase {
 public:
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, int32_t level, const std::string& channel, uint64_t serverId,
             const std::string&, const std::string&) override {
    lines.push_back({text, level, channel, serverId});
  }

  std::vector<RecordedLogLine> lines;
};
