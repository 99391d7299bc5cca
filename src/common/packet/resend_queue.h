#pragma once
// The packet handler's queue of sent command packets waiting for their
// acknowledgement, ordered by when each is due for its next resend.
//
// Threads: every operation but add() takes m_Lock; add()'s caller holds it
// (and the connection's lock), so the lock is a plain one. Lock order:
// m_Lock before the handler's map lock (the connection lookup runs under
// m_Lock) and before any connection's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/packet/endpoint.h"
#include "common/packet/resend_entry.h"
#include "thread/mutex.h"

class Connection;

// The copy a resend sends: same bytes, id, encryption and generation.
std::unique_ptr<OutgoingResendingPacket> copyForResend(const OutgoingResendingPacket& packet);

class ResendQueue {
 public:
  using ConnectionLookup = std::function<std::shared_ptr<Connection>(uint16_t clientId, const PeerEndpoint& peer)>;

  // What takeDuePacket found.
  struct Due {
    std::unique_ptr<OutgoingResendingPacket> packet;  // a copy to send again (its id and encryption kept)
    std::shared_ptr<Connection> ended;                // a connection whose resends ran out
    uint16_t endedClientId = 0;                       // the client id the ended packet went to
    PeerEndpoint endedPeer;
    bool more = false;  // call again: more entries may be due
  };

  // `serverId` names the virtual server in the queue's log lines.
  ResendQueue(ConnectionLookup lookup, uint64_t serverId);
  ~ResendQueue();
  ResendQueue(const ResendQueue&) = delete;
  ResendQueue& operator=(const ResendQueue&) = delete;

  Mutex& mutex() RETURN_CAPABILITY(m_Lock) { return m_Lock; }

  // Enters a copy of a packet just put in flight and gives its position to
  // the connection's acknowledgement window. Caller holds mutex() and the
  // connection's lock.
  void add(Connection& connection, std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs) REQUIRES(m_Lock);
  // Forgets an acknowledged packet; true when it was waiting.
  bool removeAcked(Connection& connection, uint8_t packetType, uint16_t packetId) EXCLUDES(m_Lock);
  // The next due resend, if any. An entry is due at its due time, or when
  // that lies more than 20 s ahead (the clock went back).
  Due takeDuePacket(uint64_t nowMs) EXCLUDES(m_Lock);
  void clear() EXCLUDES(m_Lock);
  size_t size() EXCLUDES(m_Lock);

 private:
  using DueIndex = std::multimap<uint64_t, ResendList::iterator, std::less<uint64_t>,
                                 packet_memory::Allocator<std::pair<const uint64_t, ResendList::iterator>>>;

  void schedule(ResendList::iterator entry, uint64_t dueMs) REQUIRES(m_Lock);
  void erase(ResendList::iterator entry) REQUIRES(m_Lock);

  Mutex m_Lock;
  ConnectionLookup m_Lookup;
  const uint64_t m_ServerId;
  ResendList m_Entries GUARDED_BY(m_Lock);  // positions stay valid while the window holds them
  DueIndex m_Due GUARDED_BY(m_Lock);
};
