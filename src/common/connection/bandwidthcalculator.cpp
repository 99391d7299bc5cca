#include "common/connection/bandwidthcalculator.h"

#include "log/log.h"

BandwidthCalculator::BandwidthCalculator(uint32_t historyLength, uint64_t startMs)
    : m_maxHistoryLog(historyLength),
      m_History(historyLength, BandwidthHistoryEntry{static_cast<uint32_t>(startMs), 0, 0}),
      m_NewestMs(startMs) {}

void BandwidthCalculator::update(uint64_t nowMs, uint64_t bytesReceived, uint64_t bytesSent) {
  if (m_History.empty() || nowMs < m_NewestMs + 1000) return;
  m_Newest = (m_Newest + m_maxHistoryLog - 1) % m_maxHistoryLog;
  m_History[m_Newest] = {static_cast<uint32_t>(nowMs), static_cast<uint32_t>(bytesReceived),
                         static_cast<uint32_t>(bytesSent)};
  m_NewestMs = nowMs;
}

float BandwidthCalculator::getBytesForTimeSpan(uint32_t timeSpan, Direction direction) const {
  KL3_ASSERT(timeSpan >= 1 && timeSpan < m_maxHistoryLog, "BWCalc", "");
  const BandwidthHistoryEntry& newest = sample(0);
  const BandwidthHistoryEntry& older = sample(timeSpan);
  // Samples only ever get newer, so an equal time is the only "not newer".
  const uint32_t elapsedMs = newest.time - older.time;
  if (elapsedMs == 0) return 0.0f;
  const uint32_t toBytes = direction == RECEIVED ? newest.bytesReceived : newest.bytesSent;
  const uint32_t fromBytes = direction == RECEIVED ? older.bytesReceived : older.bytesSent;
  const uint64_t bytes = static_cast<uint32_t>(toBytes - fromBytes);
  return static_cast<float>(bytes * 1000) / static_cast<float>(elapsedMs);
}
