#pragma once
// One sent reliable packet waiting for its acknowledgement. A connection
// keeps these in its resend queue, and its acknowledgement window refers to
// them by iterator.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "common/packet/outgoing_packet.h"

struct ResendEntry;
// In packet memory, like the packets (see packet_memory.h).
using ResendList = std::list<ResendEntry, packet_memory::Allocator<ResendEntry>>;
// The entries by due time (see ResendQueue).
using ResendDueIndex = std::multimap<uint64_t, ResendList::iterator, std::less<uint64_t>,
                                     packet_memory::Allocator<std::pair<const uint64_t, ResendList::iterator>>>;

struct ResendEntry {
  std::unique_ptr<OutgoingResendingPacket> packet;  // the copy a resend sends
  uint64_t sentAtMs = 0;                            // steady clock of the latest try
  uint32_t tries = 0;                               // 0 for the first send
  bool closeAfter = false;                          // the last command to a client being disconnected
  uint64_t firstSentMs = 0;                         // steady clock of the first send
  uint64_t dueMs = 0;                               // when the next resend is due
  ResendDueIndex::iterator dueAt{};                 // its place in the due index, erased without a search

  // Counts one more try; false when the packet has run out of time (18 s
  // after its first send, 5 s for a close-after packet). A clock that went
  // back or jumped more than 36 s ahead is logged and restarts the count
  // with a limit of 10 tries.
  bool countTry(uint64_t nowMs);
};
