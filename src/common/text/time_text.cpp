/*
 * Breaks a millisecond count into years, days and a clock part and prints them as text, while the
 * current time is taken straight from the log's timestamp.
 */
#include "common/text/time_text.h"

#include <cstdio>

#include "log/log.h"

std::string formatDuration(uint64_t milliseconds) {
  const uint64_t seconds = milliseconds / 1000;
  // Each unit is the remainder within the next larger one: 90061000 ms is 90061 s, which gives d
  // 1, h 1, m 1, s 1 and the text "1d 01:01:01".
  const uint64_t s = seconds % 60;
  const uint64_t m = (seconds / 60) % 60;
  const uint64_t h = (seconds / 3600) % 24;
  const uint64_t days = seconds / 86400;
  const uint64_t years = days / 365;
  const uint64_t d = days % 365;
  if (years > 100) {
    logMessage("Your system time seems to be unstable, please fix this", LOG_WARNING, "StringHelp", 0);
    return "overflow";
  }
  std::string text;
  if (years != 0) text += std::to_string(years) + "a ";
  if (years != 0 || d != 0) text += std::to_string(d) + "d ";
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", static_cast<unsigned>(h), static_cast<unsigned>(m),
                static_cast<unsigned>(s));
  return text + clock;
}

std::string getCurrentTimeString() { return logTimestamp(); }
