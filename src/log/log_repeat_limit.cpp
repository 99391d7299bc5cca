/*
 * Each line takes a number from m_seen, which alone decides whether it goes to logMessage or is
 * added to m_heldBack for finish() to report.
 */
#include "log/log_repeat_limit.h"

#include <string>

#include "log/log.h"

LogRepeatLimit::LogRepeatLimit(const char* kind, LogLevel level, const char* channel, uint64_t serverId, uint32_t shown)
    : m_kind(kind), m_channel(channel), m_serverId(serverId), m_level(level), m_shown(shown) {}

LogRepeatLimit::~LogRepeatLimit() { finish(); }

void LogRepeatLimit::log(std::string_view text) {
  if (m_seen.fetch_add(1, std::memory_order_relaxed) < m_shown) {
    logMessage(text, m_level, m_channel, m_serverId);
    return;
  }
  m_heldBack.fetch_add(1, std::memory_order_relaxed);
}

void LogRepeatLimit::finish() {
  // Reading and clearing in one step keeps two finish() calls at once from reporting the same
  // lines twice.
  const uint64_t held = m_heldBack.exchange(0, std::memory_order_relaxed);
  m_seen.store(0, std::memory_order_relaxed);
  if (held == 0) return;
  logMessage(std::to_string(held) + " more lines like '" + std::string(m_kind) + "' were not written", m_level,
             m_channel, m_serverId);
}
