#pragma once
// A log sink that copies every line to stderr, so a death test can match the
// CRITICAL line the dying child wrote.

#include <cstdio>

#include "log/log.h"

class StderrSink : public LogBase {
 public:
  StderrSink() { joinLog(); }
  ~StderrSink() override { leaveLog(); }
  void flush() override { std::fflush(stderr); }
  void closeServerLog(uint64_t) override {}
  void write(const std::string&, LogLevel, const std::string&, uint64_t, const std::string&,
             const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};
