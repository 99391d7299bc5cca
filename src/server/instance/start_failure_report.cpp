/*
 * Collects ERROR lines between begin and finish as a log sink, and prints them to standard error
 * if the start failed.
 */
#include "server/instance/start_failure_report.h"

#include "log/console_line.h"
#include "thread/mutex.h"

StartFailureReport& StartFailureReport::instance() {
  static StartFailureReport* report = new StartFailureReport();  // outlives every logger
  return *report;
}

void StartFailureReport::begin() {
  LockGuard lock(m_mutex);
  m_lines.clear();
  m_keeping = true;
}

void StartFailureReport::finish(bool failed) {
  std::vector<std::string> lines;
  {
    LockGuard lock(m_mutex);
    m_keeping = false;
    // Taken out under the lock, so the slower writing below does not hold up threads that log.
    lines.swap(m_lines);
  }
  if (!failed) return;
  for (const std::string& line : lines) writeToStandardError(line);
}

void StartFailureReport::write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId,
                               const std::string&, const std::string&) {
  if (level != LOG_ERROR) return;
  LockGuard lock(m_mutex);
  // Once the limit is reached later lines are dropped, so the earliest errors survive.
  if (!m_keeping || m_lines.size() >= kMaxLines) return;
  m_lines.push_back(consoleLogLine(text, level, channel, serverId));
}
