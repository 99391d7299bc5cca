#pragma once
// One connection's sent command packets waiting for their acknowledgement,
// ordered by when each is due for its next resend. The connection owns it and
// guards it with its own lock, so sending and acknowledging a command take
// no lock shared with other connections; the packet handler's periodic step
// asks each connection for what is due.
//
// Threads: none of its own; its owner's lock guards every operation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/packet/resend_entry.h"

// The copy a resend sends: same bytes, id, encryption and generation.
std::unique_ptr<OutgoingResendingPacket> copyForResend(const OutgoingResendingPacket& packet);

class ResendQueue {
 public:
  // Due times more than this far ahead mean the clock went back: due now.
  static constexpr uint64_t kClockBackMs = 20000;
  static constexpr uint64_t kNone = UINT64_MAX;

  ResendQueue() = default;
  ResendQueue(const ResendQueue&) = delete;
  ResendQueue& operator=(const ResendQueue&) = delete;

  // Enters a copy of a packet just put in flight (tries 0, first sent now),
  // due at `dueMs`; its position stays valid until it is erased.
  ResendList::iterator add(std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs, uint64_t dueMs);
  // The entry due first when it is due at `nowMs` (its due time has come, or
  // lies more than kClockBackMs ahead), else end().
  ResendList::iterator firstDue(uint64_t nowMs);
  ResendList::iterator end() { return m_Entries.end(); }
  void reschedule(ResendList::iterator entry, uint64_t dueMs);
  void erase(ResendList::iterator entry);
  // The earliest due time, kNone when empty.
  uint64_t earliestDueMs() const { return m_Due.empty() ? kNone : m_Due.begin()->first; }
  size_t size() const { return m_Entries.size(); }
  void clear();

 private:
  void schedule(ResendList::iterator entry, uint64_t dueMs);

  ResendList m_Entries;  // positions stay valid while the acknowledgement window holds them
  ResendDueIndex m_Due;
};
