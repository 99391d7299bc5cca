// Resends of a Connection: the copies of its commands in flight, until each
// is acknowledged or runs out of time.

#include "common/connection/connection.h"

namespace {
constexpr uint32_t kMaxTries = 255;
}  // namespace

void Connection::enterResend(std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs) {
  const uint8_t type = copy->getType();
  const uint16_t id = copy->getPacketId();
  const ResendList::iterator position = m_Resends.add(std::move(copy), nowMs, nowMs + getResendTimeout(0));
  addAckWait(type, id, position);
  m_NextResendDueMs.store(m_Resends.earliestDueMs(), std::memory_order_relaxed);
}

std::unique_ptr<OutgoingResendingPacket> Connection::takeForSending(uint64_t nowMs, uint32_t overhead) {
  std::unique_ptr<OutgoingResendingPacket> packet = takeNextPacketToSend(COMMAND);
  if (!packet) packet = takeNextPacketToSend(COMMAND_LOW);
  if (!packet) return nullptr;
  enterResend(copyForResend(*packet), nowMs);
  addSentStatistics(packet->getType(), uint64_t{overhead} + packet->getPacketSize(), 1);
  return packet;
}

bool Connection::removeAcked(uint8_t packetType, uint16_t packetId) {
  ConnectionLock guard(*this);
  ResendList::iterator position;
  if (!ackReceived(packetType, packetId, position)) return false;
  m_Resends.erase(position);
  m_NextResendDueMs.store(m_Resends.earliestDueMs(), std::memory_order_relaxed);
  return true;
}

Connection::DueResend Connection::takeDueResend(uint64_t nowMs) {
  ConnectionLock guard(*this);
  DueResend due;
  for (;;) {
    const ResendList::iterator entry = m_Resends.firstDue(nowMs);
    if (entry == m_Resends.end()) break;
    const OutgoingResendingPacket& packet = *entry->packet;
    const uint8_t type = packet.getType();
    const uint16_t id = packet.getPacketId();
    if (entry->countTry(nowMs)) {
      if (entry->tries <= kMaxTries) {
        entry->sentAtMs = nowMs;
        m_Resends.reschedule(entry, nowMs + getResendTimeout(entry->tries));
        // Still waiting (the window also shrinks): a copy of the copy goes
        // out; acknowledged meanwhile: the entry goes.
        if (resendAckWait(type, id, entry)) {
          due.packet = copyForResend(packet);
          due.more = true;
          break;
        }
        m_Resends.erase(entry);
        continue;
      }
      due.ended = DueResend::TOO_MANY_TRIES;
    } else if (isWaitingForAck(type, id)) {
      due.ended = DueResend::TIMED_OUT;
    } else {
      m_Resends.erase(entry);
      continue;
    }
    // The connection ends. The entry goes too, so a connection that is not
    // removed at once cannot end again and again on it; the window forgets
    // it first, so a late acknowledgement can't reach the freed entry.
    due.tries = entry->tries;
    due.endedClientId = packet.getClientId();
    due.more = true;
    forgetAckWait(type, id);
    m_Resends.erase(entry);
    break;
  }
  m_NextResendDueMs.store(m_Resends.earliestDueMs(), std::memory_order_relaxed);
  return due;
}

size_t Connection::pendingResends() const {
  ConnectionLock guard(*this);
  return m_Resends.size();
}

bool Connection::holdFlush() {
  ConnectionLock guard(*this);
  if (m_FlushHeld) return false;
  m_FlushHeld = true;
  return true;
}

void Connection::releaseFlush() {
  ConnectionLock guard(*this);
  m_FlushHeld = false;
}
