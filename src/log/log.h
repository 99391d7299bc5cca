#pragma once
// The log core: one function formats a line and hands it to every sink.
//
// Threads: logMessage may be called from any thread; it formats on local data
// and hands the line to the sinks under the shared hold of the sink
// registry's reader/writer lock, so lines from many threads are written at
// once. A sink joins and leaves the registry from any thread under the
// exclusive hold, which waits for the lines being written to finish: a sink
// that has left gets no line, one that is leaving gets none after it left.
// Each sink serialises its own calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Lower is more severe; a line is written when its level is at most
// logMaxLevel. The numbers are what plug-ins pass and what `logadd` takes.
enum class LogLevel : int32_t {
  LOG_CRITICAL = 0,
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_DEBUG = 3,
  LOG_INFO = 4,
  LOG_DEVELOP = 5,
};
// The levels are named LOG_* everywhere; they stay typed (no silent int).
using enum LogLevel;

// A level number from outside (a plug-in, a command parameter, a test table).
// Every number is kept as it is: one outside CRITICAL..DEVELOP is named
// "UNKNOWN" and filtered by logMaxLevel like any other line.
constexpr LogLevel logLevelFromNumber(int32_t number) { return static_cast<LogLevel>(number); }
constexpr int32_t logLevelNumber(LogLevel level) { return static_cast<int32_t>(level); }
constexpr bool isKnownLogLevel(LogLevel level) { return level >= LOG_CRITICAL && level <= LOG_DEVELOP; }

// A sink takes lines only while it is whole: each concrete sink calls
// joinLog() as the last step of its constructor and leaveLog() as the first
// of its destructor, so no line reaches members that are not made yet or are
// gone already. The destructor here leaves too, for a sink that did not.
class LogBase {
 public:
  LogBase() = default;
  virtual ~LogBase();
  LogBase(const LogBase&) = delete;
  LogBase& operator=(const LogBase&) = delete;

  virtual void flush() = 0;
  virtual void closeServerLog(uint64_t serverId) = 0;
  // `line` is the complete formatted line without a trailing line feed.
  virtual void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId,
                     const std::string& timestamp, const std::string& line) = 0;
  virtual void setBaseFilename(const std::string& name);

 protected:
  // Adds the sink after those registered before it; leaving removes it. Both
  // wait for lines being written and must not be called from inside a write.
  // Each is done once; a second call changes nothing.
  void joinLog();
  void leaveLog();

 private:
  bool m_Joined = false;  // changed under the registry's exclusive hold
};

using LogCriticalHook = void (*)(const std::string& text, const std::string& channel, uint64_t serverId,
                                 const std::string& timestamp, const std::string& line);

// Calls `visit` for each registered sink in registration order, under the
// registry's shared hold (no sink leaves meanwhile). `visit` must not make a
// sink join or leave.
void forEachLogSink(const std::function<void(LogBase&)>& visit);
// The registered sinks in registration order, as they were at the call.
std::vector<LogBase*> registeredLogSinks();
// Lines above this level are not written.
extern LogLevel logMaxLevel;
// Called once for a CRITICAL line, after every sink has written and flushed it.
extern LogCriticalHook logCriticalHook;

// Writes one line; does not return at LOG_CRITICAL (the process ends with 1).
void logMessage(std::string_view text, LogLevel level, std::string_view channel, uint64_t serverId);

// "CRITICAL", "ERROR", ... for the known levels; anything else gives "UNKNOWN".
const std::string& logLevelName(LogLevel level);

// 26 characters: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC.
std::string logTimestamp();
std::string logTimestamp(std::chrono::system_clock::time_point when);

// The formatted line for a given timestamp: header "%s|%-8s|%-14s|%-3s|", then
// the text with every line feed followed by header-length spaces.
std::string formatLogLine(std::string_view timestamp, std::string_view text, LogLevel level, std::string_view channel,
                          uint64_t serverId);

// Logs the assertion line at CRITICAL and ends the process.
[[noreturn]] void logAssertionFailure(std::string_view condition, std::string_view file, int line,
                                      std::string_view message, std::string_view channel);

#define KL3_ASSERT(cond, channel, message)                                             \
  do {                                                                                 \
    if (!(cond)) logAssertionFailure(#cond, __FILE__, __LINE__, (message), (channel)); \
  } while (0)
