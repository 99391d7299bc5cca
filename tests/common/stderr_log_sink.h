#pragma once
// A log sink for death tests: prints every formatted line to standard error,
// where EXPECT_EXIT can match the CRITICAL line before the process ends.

#include <cstdio>
#include <string>

#include "log/log.h"

class StderrLogSink : public LogBase {
 public:
  void flush() override { std::fflush(stderr); }
  void closeServerLog(uint64_t) override {}
  void write(const std::string&, int32_t, const std::string&, uint64_t, const std::string&,
             const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};
