/*
 * Tracks sent packets until the caller erases them, in a list that owns the entries and a multimap
 * that orders them by due time. Each side holds iterators into the other, so add, reschedule and
 * erase must change both together.
 */
#include "common/packet/resend_queue.h"

#include <string>

#include "log/log.h"

namespace {
constexpr const char* kChannel = "PktHandler";
constexpr uint64_t kResendLimitMs = 18000;
constexpr uint64_t kCloseAfterLimitMs = 5000;
constexpr uint64_t kClockJumpMs = 36000;
constexpr uint32_t kTriesAfterClockFault = 10;
}  // namespace

std::unique_ptr<OutgoingResendingPacket> copyForResend(const OutgoingResendingPacket& packet) {
  if (const auto* command = dynamic_cast<const OutgoingCommandPacket*>(&packet)) {
    return std::make_unique<OutgoingCommandPacket>(*command);
  }
  const auto* low = dynamic_cast<const OutgoingCommandLowPacket*>(&packet);
  const uint8_t packetType = packet.getType();
  KL3_ASSERT(packetType == COMMAND_LOW && low != nullptr, kChannel, "");
  return std::make_unique<OutgoingCommandLowPacket>(*low);
}

bool ResendEntry::countTry(uint64_t nowMs) {
  ++tries;
  if (nowMs < firstSentMs || nowMs > firstSentMs + kClockJumpMs) {
    logMessage(nowMs < firstSentMs ? "detected incorrectly running system clock (<)"
                                   : "detected incorrectly running system clock (>)",
               LOG_WARNING, kChannel, 0);
    // The time limit starts afresh from now, but tries keeps its total, so a clock fault on the
    // tenth try or later gives false.
    firstSentMs = nowMs;
    return tries < kTriesAfterClockFault;
  }
  // A packet first sent at 1000 fails from 19000 on, or from 6000 on with closeAfter.
  return nowMs < firstSentMs + (closeAfter ? kCloseAfterLimitMs : kResendLimitMs);
}

ResendList::iterator ResendQueue::add(std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs, uint64_t dueMs) {
  const auto* command = dynamic_cast<const OutgoingCommandPacket*>(copy.get());
  ResendEntry entry;
  entry.closeAfter = command != nullptr && command->m_CloseAfter;
  entry.packet = std::move(copy);
  entry.sentAtMs = nowMs;
  entry.firstSentMs = nowMs;
  m_Entries.push_back(std::move(entry));
  const auto position = std::prev(m_Entries.end());
  schedule(position, dueMs);
  return position;
}

ResendList::iterator ResendQueue::firstDue(uint64_t nowMs) {
  if (m_Due.empty()) return m_Entries.end();
  const auto first = m_Due.begin();
  // Looking at the earliest entry is enough: when it lies too far ahead, so do the others. At
  // 100000, an entry due at 100500 waits, while one due at 120001 counts as due.
  if (first->first > nowMs && first->first <= nowMs + kClockBackMs) return m_Entries.end();
  return first->second;
}

void ResendQueue::schedule(ResendList::iterator entry, uint64_t dueMs) {
  entry->dueMs = dueMs;
  entry->dueAt = m_Due.emplace(dueMs, entry);
}

void ResendQueue::reschedule(ResendList::iterator entry, uint64_t dueMs) {
  m_Due.erase(entry->dueAt);
  schedule(entry, dueMs);
}

void ResendQueue::erase(ResendList::iterator entry) {
  // The index goes first, since dueAt is stored in the entry that the next line destroys.
  m_Due.erase(entry->dueAt);
  m_Entries.erase(entry);
}

void ResendQueue::clear() {
  m_Due.clear();
  m_Entries.clear();
}
