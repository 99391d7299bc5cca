#include "common/connection/bandwidthcalculator.h"

#include "log/log.h"

namespace {
constexpr const char* kChannel = "BWCalc";
// One history row per second at most: the rates are bytes per second over
// whole-second spans.
constexpr uint64_t kSampleIntervalMs = 1000;
}  // namespace

BandwidthCalculator::BandwidthCalculator(uint32_t kindCount, uint32_t historyLength, uint64_t startMs)
    : m_KindCount(kindCount),
      m_HistoryLength(historyLength),
      m_NewestMs(startMs),
      m_History(std::make_unique<uint32_t[]>(size_t{historyLength} * rowWords())) {
  for (uint32_t row = 0; row < historyLength; ++row)
    m_History[size_t{row} * rowWords()] = static_cast<uint32_t>(startMs);
}

void BandwidthCalculator::update(uint64_t nowMs, std::span<const uint64_t> bytesReceived,
                                 std::span<const uint64_t> bytesSent) {
  KL3_ASSERT(bytesReceived.size() == m_KindCount && bytesSent.size() == m_KindCount, kChannel, "");
  if (m_HistoryLength == 0 || nowMs < m_NewestMs + kSampleIntervalMs) return;
  m_Newest = (m_Newest + m_HistoryLength - 1) % m_HistoryLength;
  uint32_t* row = &m_History[size_t{m_Newest} * rowWords()];
  row[0] = static_cast<uint32_t>(nowMs);
  for (uint32_t kind = 0; kind < m_KindCount; ++kind) {
    row[column(kind, RECEIVED)] = static_cast<uint32_t>(bytesReceived[kind]);
    row[column(kind, SENT)] = static_cast<uint32_t>(bytesSent[kind]);
  }
  m_NewestMs = nowMs;
}

float BandwidthCalculator::getBytesForTimeSpan(uint32_t timeSpan, uint32_t kind, Direction direction) const {
  KL3_ASSERT(timeSpan >= 1 && timeSpan < m_HistoryLength, kChannel, "");
  KL3_ASSERT(kind < m_KindCount, kChannel, "");
  const uint32_t* newest = sample(0);
  const uint32_t* older = sample(timeSpan);
  // Samples only ever get newer, so an equal time is the only "not newer".
  const uint32_t elapsedMs = newest[0] - older[0];
  if (elapsedMs == 0) return 0.0f;
  const uint32_t word = column(kind, direction);
  const uint64_t bytes = static_cast<uint32_t>(newest[word] - older[word]);
  return static_cast<float>(bytes * 1000) / static_cast<float>(elapsedMs);
}
