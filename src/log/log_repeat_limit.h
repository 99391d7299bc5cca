#pragma once
// A bound on one kind of warning from one source (a connection, a deploy):
// the first few lines are written as they come, the rest are only counted,
// and one line with the count follows when the source finishes (or is
// destroyed). Input that repeats one fault a million times then costs the
// log a handful of lines, however long it goes on.
//
// Threads: log() and finish() may be called from any thread; the count is
// atomic, and a line goes out at most once per repeat.
//
// Small enough to sit in every connection: the kind and channel are texts of
// static storage (literals), not copies.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "log/log.h"

class LogRepeatLimit {
 public:
  static constexpr uint32_t kDefaultShown = 5;

  // `kind` names the warning in the count line ("<count> more lines like
  // '<kind>' were not written").
  LogRepeatLimit(const char* kind, LogLevel level, const char* channel, uint64_t serverId,
                 uint32_t shown = kDefaultShown);
  ~LogRepeatLimit();
  LogRepeatLimit(const LogRepeatLimit&) = delete;
  LogRepeatLimit& operator=(const LogRepeatLimit&) = delete;

  // Writes the line while fewer than `shown` went out, counts it otherwise.
  void log(std::string_view text);
  // Writes the count line when lines were held back, and starts over.
  void finish();

  uint64_t heldBack() const { return m_heldBack.load(std::memory_order_relaxed); }

 private:
  const char* const m_kind;
  const char* const m_channel;
  const uint64_t m_serverId;
  const LogLevel m_level;
  const uint32_t m_shown;
  std::atomic<uint64_t> m_seen{0};
  std::atomic<uint64_t> m_heldBack{0};
};
