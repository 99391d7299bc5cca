#pragma once
// The connections of one virtual server by client id. Every received
// datagram looks its connection up here and every voice fan-out looks up
// each of its receivers, on all UDP threads at once, while joins and leaves
// change the set. So the set is an immutable table indexed by client id that
// a change replaces whole: a reader takes no lock (one load of the published
// table) and a fan-out holds every connection it sends to through the one
// table it loaded, without a reference count per copy.
//
// Threads: any. Changes are serialised by m_WriteLock; readers never wait
// for them (see PublishedPointer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "thread/mutex.h"
#include "thread/published_pointer.h"

class Connection;

class ConnectionIndex {
 public:
  // Slot i holds the connection of client id i, or null.
  using Table = std::vector<std::shared_ptr<Connection>>;

  ConnectionIndex();

  // The current table; it keeps its connections alive while it is held.
  std::shared_ptr<const Table> table() const { return m_Table.load(); }
  static Connection* find(const Table& table, uint16_t clientId) {
    return clientId < table.size() ? table[clientId].get() : nullptr;
  }
  std::shared_ptr<Connection> find(uint16_t clientId) const;

  // False (and nothing changed) when the id is taken or 0.
  bool add(uint16_t clientId, std::shared_ptr<Connection> connection) EXCLUDES(m_WriteLock);
  // The connection that held the id, or null; `beforeRemoval` runs on it
  // while the change is serialised.
  template <class BeforeRemoval>
  std::shared_ptr<Connection> remove(uint16_t clientId, BeforeRemoval beforeRemoval) EXCLUDES(m_WriteLock) {
    LockGuard lock(m_WriteLock);
    std::shared_ptr<Connection> removed = find(clientId);
    if (!removed) return nullptr;
    beforeRemoval(*removed);
    replaceSlot(clientId, nullptr);
    return removed;
  }
  size_t size() const EXCLUDES(m_WriteLock);
  // (client id, connection) of every entry, in id order.
  std::vector<std::pair<uint16_t, std::shared_ptr<Connection>>> entries() const;

 private:
  // Publishes a copy of the table with slot `clientId` set (grown or
  // trimmed to the highest used id).
  void replaceSlot(uint16_t clientId, std::shared_ptr<Connection> connection) REQUIRES(m_WriteLock);

  mutable Mutex m_WriteLock;
  size_t m_Count GUARDED_BY(m_WriteLock) = 0;
  PublishedPointer<const Table> m_Table;
};
