#pragma once
// Log sinks for tests: one that keeps lines in memory, one that prints them to
// standard error so that death tests can match the CRITICAL line.

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"

struct CapturedLine {
  std::string text;
  int32_t level;
  std::string channel;
};

class CapturedLog : public LogBase {
 public:
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, int32_t level, const std::string& channel, uint64_t,
             const std::string&, const std::string&) override {
    lines.push_back({text, level, channel});
  }
  std::vector<std::string> textsAt(int32_t level) const {
    std::vector<std::string> texts;
    for (const CapturedLine& line : lines)
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }
  std::vector<CapturedLine> lines;
};

class StderrLog : public LogBase {
 public:
  void flush() override { std::fflush(stderr); }
  void closeServerLog(uint64_t) override {}
  void write(const std::string&, int32_t, const std::string&, uint64_t, const std::string&,
             const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};
