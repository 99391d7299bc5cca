#include "common/packet/resend_queue.h"

#include <string>

#include "common/connection/connection.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "PktHandler";
constexpr uint64_t kResendLimitMs = 18000;
constexpr uint64_t kCloseAfterLimitMs = 5000;
constexpr uint64_t kClockJumpMs = 36000;
constexpr uint64_t kClockBackMs = 20000;
constexpr uint32_t kTriesAfterClockFault = 10;
constexpr uint32_t kMaxTries = 255;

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
    firstSentMs = nowMs;
    return tries < kTriesAfterClockFault;
  }
  return nowMs < firstSentMs + (closeAfter ? kCloseAfterLimitMs : kResendLimitMs);
}

ResendQueue::ResendQueue(ConnectionLookup lookup, uint64_t serverId)
    : m_Lookup(std::move(lookup)), m_ServerId(serverId) {}

ResendQueue::~ResendQueue() { clear(); }

void ResendQueue::schedule(ResendList::iterator entry, uint64_t dueMs) {
  entry->dueMs = dueMs;
  m_Due.emplace(dueMs, entry);
}

void ResendQueue::erase(ResendList::iterator entry) {
  auto [first, last] = m_Due.equal_range(entry->dueMs);
  for (auto it = first; it != last; ++it) {
    if (it->second == entry) {
      m_Due.erase(it);
      break;
    }
  }
  m_Entries.erase(entry);
}

void ResendQueue::add(Connection& connection, std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs) {
  const auto* command = dynamic_cast<const OutgoingCommandPacket*>(copy.get());
  const uint8_t type = copy->getType();
  const uint16_t id = copy->getPacketId();
  ResendEntry entry;
  entry.closeAfter = command != nullptr && command->m_CloseAfter;
  entry.packet = std::move(copy);
  entry.sentAtMs = nowMs;
  entry.firstSentMs = nowMs;
  m_Entries.push_back(std::move(entry));
  const auto position = std::prev(m_Entries.end());
  schedule(position, nowMs + connection.getResendTimeout(0));
  connection.addAckWait(type, id, position);
}

bool ResendQueue::removeAcked(Connection& connection, uint8_t packetType, uint16_t packetId) {
  LockGuard lock(m_Lock);
  ResendList::iterator position;
  if (!connection.ackReceived(packetType, packetId, position)) return false;
  erase(position);
  return true;
}

ResendQueue::Due ResendQueue::takeDuePacket(uint64_t nowMs) {
  LockGuard lock(m_Lock);
  while (!m_Due.empty()) {
    const auto first = m_Due.begin();
    if (first->first > nowMs && first->first <= nowMs + kClockBackMs) break;
    const ResendList::iterator entry = first->second;
    const OutgoingResendingPacket& packet = *entry->packet;
    std::shared_ptr<Connection> connection = m_Lookup(packet.getClientId(), packet.getPeer());
    if (!connection) {
      erase(entry);
      continue;
    }
    const uint8_t type = packet.getType();
    const uint16_t id = packet.getPacketId();
    if (entry->countTry(nowMs)) {
      if (entry->tries > kMaxTries) {
        logMessage("Terminating connection because of > 255 resends", LOG_INFO, kChannel, m_ServerId);
      } else {
        m_Due.erase(first);
        entry->sentAtMs = nowMs;
        schedule(entry, nowMs + connection->getResendTimeout(entry->tries));
        if (connection->resendAckWait(type, id, entry)) {
          Due due;
          due.packet = copyForResend(packet);
          due.more = true;
          return due;
        }
        erase(entry);
        continue;
      }
    } else if (connection->isWaitingForAck(type, id)) {
      logMessage("Cleaning up connection because of " + std::to_string(entry->tries) + " resends of COMMAND packet",
                 LOG_INFO, kChannel, m_ServerId);
    } else {
      erase(entry);
      continue;
    }
    // The connection ends. The entry goes too, so a connection that is not
    // removed at once cannot make this entry end it again and again; the
    // connection forgets it first, so a late acknowledgement can't reach
    // the freed entry.
    connection->forgetAckWait(type, id);
    Due due;
    due.ended = std::move(connection);
    due.endedClientId = packet.getClientId();
    due.endedPeer = packet.getPeer();
    due.more = true;
    erase(entry);
    return due;
  }
  return {};
}

void ResendQueue::clear() {
  LockGuard lock(m_Lock);
  m_Due.clear();
  m_Entries.clear();
}

size_t ResendQueue::size() {
  LockGuard lock(m_Lock);
  return m_Entries.size();
}
