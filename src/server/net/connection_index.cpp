/*
 * Keeps connections reachable by client id through copy-on-write: a change copies the published
 * table, edits the copy and stores it, while a reader goes on with whichever table it loaded.
 * Changes hold m_WriteLock from their lookup to the store; otherwise two of them could copy the
 * same table, and the later store would lose the earlier one's slot.
 */
#include "server/net/connection_index.h"

#include <algorithm>

#include "common/connection/connection.h"

ConnectionIndex::ConnectionIndex() : m_Table(std::make_shared<const Table>()) {}

std::shared_ptr<Connection> ConnectionIndex::find(uint16_t clientId) const {
  const std::shared_ptr<const Table> current = table();
  return clientId < current->size() ? (*current)[clientId] : nullptr;
}

bool ConnectionIndex::add(uint16_t clientId, std::shared_ptr<Connection> connection) {
  if (clientId == 0 || !connection) return false;
  LockGuard lock(m_WriteLock);
  if (find(clientId)) return false;
  replaceSlot(clientId, std::move(connection));
  return true;
}

size_t ConnectionIndex::size() const {
  LockGuard lock(m_WriteLock);
  return m_Count;
}

std::vector<std::pair<uint16_t, std::shared_ptr<Connection>>> ConnectionIndex::entries() const {
  const std::shared_ptr<const Table> current = table();
  std::vector<std::pair<uint16_t, std::shared_ptr<Connection>>> out;
  for (size_t id = 0; id < current->size(); ++id) {
    if ((*current)[id]) out.emplace_back(static_cast<uint16_t>(id), (*current)[id]);
  }
  return out;
}

void ConnectionIndex::replaceSlot(uint16_t clientId, std::shared_ptr<Connection> connection) {
  const std::shared_ptr<const Table> current = m_Table.load();
  const bool adding = connection != nullptr;
  auto next = std::make_shared<Table>();
  size_t length = current->size();
  if (adding && clientId >= length) length = size_t{clientId} + 1;
  // Removing id 5 from six slots, with 3 and 4 null and 2 in use, leaves a length of 3.
  if (!adding && clientId + size_t{1} == length) {
    // Trimmed to the highest id still in use.
    --length;
    while (length > 0 && !(*current)[length - 1]) --length;
  }
  next->reserve(length);
  next->assign(current->begin(), current->begin() + static_cast<ptrdiff_t>(std::min(length, current->size())));
  next->resize(length);
  // False after a trim, where the removed slot was not copied at all.
  if (clientId < length) (*next)[clientId] = std::move(connection);
  if (adding) {
    ++m_Count;
  } else {
    // Cannot wrap below zero: remove() has found the id in use under the same lock.
    --m_Count;
  }
  m_Table.store(std::move(next));
}
