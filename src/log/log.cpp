#include "log/log.h"
#include "log/console_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "thread/mutex.h"

LogLevel logMaxLevel = LOG_DEVELOP;
LogCriticalHook logCriticalHook = nullptr;

namespace {

// The registered sinks: shared hold while lines are written, exclusive to
// add or remove one.
struct SinkRegistry {
  SharedMutex lock;
  std::vector<LogBase*> sinks GUARDED_BY(lock);
};

SinkRegistry& sinkRegistry() {
  // Never destroyed: sinks with static storage leave it after every other
  // static object has gone.
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

// How many walks of the sinks this thread is inside: a line that a sink logs
// while it writes one is walked under the hold this thread has already (a
// second shared hold could wait behind a sink that waits to join).
thread_local int t_walkDepth = 0;

// The analysis cannot see that a nested walk runs under its outer walk's hold.
template <class Visit>
void walkSinks(Visit&& visit) NO_THREAD_SAFETY_ANALYSIS {
  SinkRegistry& registry = sinkRegistry();
  const bool outermost = t_walkDepth == 0;
  if (outermost) registry.lock.lock_shared();
  ++t_walkDepth;
  for (LogBase* sink : registry.sinks) visit(*sink);
  --t_walkDepth;
  if (outermost) registry.lock.unlock_shared();
}

}  // namespace

void LogBase::joinLog() {
  SinkRegistry& registry = sinkRegistry();
  LockGuard hold(registry.lock);
  if (m_Joined) return;
  registry.sinks.push_back(this);
  m_Joined = true;
}

void LogBase::leaveLog() {
  SinkRegistry& registry = sinkRegistry();
  LockGuard hold(registry.lock);
  if (!m_Joined) return;
  registry.sinks.erase(std::find(registry.sinks.begin(), registry.sinks.end(), this));
  m_Joined = false;
}

LogBase::~LogBase() { leaveLog(); }

void forEachLogSink(const std::function<void(LogBase&)>& visit) { walkSinks(visit); }

std::vector<LogBase*> registeredLogSinks() {
  SinkRegistry& registry = sinkRegistry();
  SharedLock hold(registry.lock);
  return registry.sinks;
}

void LogBase::setBaseFilename(const std::string&) {}

const std::string& logLevelName(LogLevel level) {
  static const std::array<std::string, 6> names = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
  static_assert(names.size() == static_cast<size_t>(logLevelNumber(LOG_DEVELOP)) + 1, "one name per level");
  static const std::string unknown = "UNKNOWN";
  if (!isKnownLogLevel(level)) return unknown;
  return names[static_cast<size_t>(logLevelNumber(level))];
}

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return buf;
}

std::string logTimestamp() { return logTimestamp(std::chrono::system_clock::now()); }

namespace {
void appendPadded(std::string& out, std::string_view value, size_t width) {
  out.append(value);
  if (value.size() < width) out.append(width - value.size(), ' ');
  out.push_back('|');
}
}  // namespace

std::string formatLogLine(std::string_view timestamp, std::string_view text, LogLevel level, std::string_view channel,
                          uint64_t serverId) {
  std::string line;
  line.reserve(64 + text.size());
  line.append(timestamp);
  line.push_back('|');
  appendPadded(line, logLevelName(level), 8);
  appendPadded(line, channel, 14);
  appendPadded(line, serverId == 0 ? std::string() : std::to_string(serverId), 3);
  const size_t headerLength = line.size();
  for (char c : text) {
    line.push_back(c);
    if (c == '\n') line.append(headerLength, ' ');
  }
  return line;
}

std::string consoleLogLine(std::string_view text, LogLevel level, std::string_view channel, uint64_t serverId) {
  std::string line = formatLogLine(logTimestamp(), text, level, channel, serverId);
  // One line for the journal of a service manager: the continuation lines of
  // a multi-line text become blanks.
  std::string single;
  single.reserve(line.size() + 1);
  bool afterBreak = false;
  for (char c : line) {
    if (c == '\n' || c == '\r') {
      if (!afterBreak) single.push_back(' ');
      afterBreak = true;
      continue;
    }
    if (afterBreak && c == ' ') continue;
    afterBreak = false;
    single.push_back(c);
  }
  single.push_back('\n');
  return single;
}

// One write, so the line is not interleaved with other output.
void writeToStandardError(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

void logMessage(std::string_view text, LogLevel level, std::string_view channel, uint64_t serverId) {
  if (level <= logMaxLevel) {
    const std::string timestamp = logTimestamp();
    const std::string line = formatLogLine(timestamp, text, level, channel, serverId);
    const std::string textCopy(text);
    const std::string channelCopy(channel);
    walkSinks([&](LogBase& sink) {
      sink.write(textCopy, level, channelCopy, serverId, timestamp, line);
      if (level == LOG_CRITICAL) sink.flush();
    });
    if (level == LOG_CRITICAL && logCriticalHook != nullptr)
      logCriticalHook(textCopy, channelCopy, serverId, timestamp, line);
  }
  if (level != LOG_CRITICAL) return;
  // The line that ends the process also goes to standard error, whatever the
  // level filter: the log files are not where a service manager looks.
  writeToStandardError(consoleLogLine(text, LOG_CRITICAL, channel, serverId));
  // A CRITICAL line ends the process at once: no exit handlers, no static
  // destructors, nothing else flushed.
  _exit(1);
}

void logAssertionFailure(std::string_view condition, std::string_view file, int line, std::string_view message,
                         std::string_view channel) {
  std::string text = "Assertion \"";
  text.append(condition);
  text.append("\" failed at ");
  text.append(file);
  text.push_back(':');
  text.append(std::to_string(line));
  text.append("; ");
  text.append(message);
  logMessage(text, LOG_CRITICAL, channel, 0);
  _exit(1);  // not reached: logMessage ends the process at LOG_CRITICAL
}
