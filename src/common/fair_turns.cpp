#include "common/fair_turns.h"

#include <algorithm>

void FairTurns::add(std::unique_ptr<Job> job, uint32_t weight) {
  const uint64_t share = kTurn / std::clamp<uint32_t>(weight, 1, kMaxWeight);
  LockGuard lock(m_Lock);
  m_Waiting.emplace(std::make_pair(m_Clock + share, m_Arrivals++), std::move(job));
}

std::unique_ptr<FairTurns::Job> FairTurns::next() {
  LockGuard lock(m_Lock);
  if (m_Waiting.empty()) return nullptr;
  auto node = m_Waiting.extract(m_Waiting.begin());
  m_Clock = std::max(m_Clock, node.key().first);
  return std::move(node.mapped());
}

std::size_t FairTurns::waiting() const {
  LockGuard lock(m_Lock);
  return m_Waiting.size();
}
