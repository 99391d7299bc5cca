#pragma once
// What a failed library start tells standard error. A start that ends on a
// CRITICAL line has that line there already (logMessage writes it); a start
// that gives up with an error code instead has only logged ERROR lines, to
// files a service manager never shows. This keeps the ERROR lines of the
// start and, when it fails, writes each of them to standard error once.
//
// Threads: begin and finish run on the thread that starts the library; the
// sink's write may come from any thread and takes the sink's mutex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "thread/mutex.h"

class StartFailureReport : public LogBase {
 public:
  // Lines kept at most: memory stays bounded whatever a start logs.
  static constexpr size_t kMaxLines = 32;

  // The one report of the process, registered as a sink on first use (during
  // the start, before other threads log) and never removed.
  static StartFailureReport& instance();

  // Starts keeping ERROR lines, dropping those of an earlier start.
  void begin();
  // Stops keeping lines; when the start failed, writes the kept ones to
  // standard error (one line each, in the order logged).
  void finish(bool failed);

  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId,
             const std::string& timestamp, const std::string& line) override;

 private:
  StartFailureReport() { joinLog(); }

  Mutex m_mutex;
  bool m_keeping GUARDED_BY(m_mutex) = false;
  std::vector<std::string> m_lines GUARDED_BY(m_mutex);
};
