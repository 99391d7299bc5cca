/*
 * Keeps waiting jobs in a map sorted by finish tag, so add() files each job by its charge and
 * next() takes the front one.
 */
#include "common/fair_turns.h"

#include <algorithm>

void FairTurns::add(std::unique_ptr<Job> job, uint32_t weight) {
  const uint32_t clamped = std::clamp<uint32_t>(weight, 1, kMaxWeight);
  LockGuard lock(m_Lock);
  m_WaitingWeight += clamped;
  // With the clock at 0, weight 1 gets tag 1048576 and weight 4 gets 262144, so the heavier job
  // runs first.
  m_Waiting.emplace(std::make_pair(m_Clock + kTurn / clamped, m_Arrivals++), Waiting{clamped, std::move(job)});
}

std::unique_ptr<FairTurns::Job> FairTurns::next() {
  LockGuard lock(m_Lock);
  if (m_Waiting.empty()) return nullptr;
  auto node = m_Waiting.extract(m_Waiting.begin());
  // At least one unit, so the clock moves however many requests wait.
  m_Clock += std::max<uint64_t>(1, kTurn / m_WaitingWeight);
  m_WaitingWeight -= node.mapped().weight;
  return std::move(node.mapped().job);
}

std::size_t FairTurns::waiting() const {
  LockGuard lock(m_Lock);
  return m_Waiting.size();
}
