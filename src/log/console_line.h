#pragma once
// Log lines on standard error. A CRITICAL line goes there too (logMessage
// writes it), and a failed start writes its ERROR lines there: the log files
// are not where a service manager looks.

#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.h"

// The standard-error form of a log line: the formatted line with every line
// break and the indent after it turned into one blank, ending in a line feed.
std::string consoleLogLine(std::string_view text, LogLevel level, std::string_view channel, uint64_t serverId);

// Writes `text` to standard error with as few writes as it takes, so lines of
// other threads do not land inside it.
void writeToStandardError(const std::string& text);
