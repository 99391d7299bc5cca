#include "common/connection/bandwidthcalculator.h"

#include "log/log.h"

BandwidthCalculator::BandwidthCalculator(uint32_t historyLength, uint64_t startMs)
    : m_maxHistoryLog(historyLength), m_History(historyLength, BandwidthHistoryEntry{startMs, 0, 0}) {}

void BandwidthCalculator::update(uint64_t nowMs, uint64_t bytesReceived, uint64_t bytesSent) {
  if (m_History.empty() || nowMs < sample(0).time + 1000) return;
  m_Newest = (m_Newest + m_maxHistoryLog - 1) % m_maxHistoryLog;
  m_History[m_Newest] = {nowMs, bytesReceived, bytesSent};
}

float BandwidthCalculator::getBytesForTimeSpan(uint32_t timeSpan, Direction direction) const {
  KL3_ASSERT(timeSpan >= 1 && timeSpan < m_maxHistoryLog, "BWCalc", "");
  const BandwidthHistoryEntry& newest = sample(0);
  const BandwidthHistoryEntry& older = sample(timeSpan);
  if (older.time >= newest.time) return 0.0f;
  const uint64_t toBytes = direction == RECEIVED ? newest.bytesReceived : newest.bytesSent;
  const uint64_t fromBytes = direction == RECEIVED ? older.bytesReceived : older.bytesSent;
  KL3_ASSERT(toBytes >= fromBytes, "BWCalc", "");
  return static_cast<float>((toBytes - fromBytes) * 1000) / static_cast<float>(newest.time - older.time);
}
