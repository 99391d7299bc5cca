#pragma once
// The open connections of a plug-in, addressed by index (0, 1, 2, ... in the
// order they were opened), up to a fixed limit.
//
// Threads: add and clear run only from connect/disconnect/shutdown, which the
// host runs alone; get is called by statement calls, each on its own index.

#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/common/plugin_log.h"

namespace kl3plugin {

template <typename Connection>
class ConnectionTable {
 public:
  explicit ConnectionTable(uint32_t limit) : m_limit(limit) {}

  bool full() const { return m_connections.size() >= m_limit; }
  uint32_t count() const { return static_cast<uint32_t>(m_connections.size()); }

  // Index of the new connection.
  uint32_t add(std::unique_ptr<Connection> connection) {
    m_connections.push_back(std::move(connection));
    return count() - 1;
  }

  // The connection at the index; an index that names no open connection is a
  // host fault, reported at level 0 (the host ends), and gives null.
  Connection* get(uint32_t index) {
    if (index >= count() || m_connections[index] == nullptr) {
      log(LOG_CRITICAL, "getDBConnection failed getting db connection");
      return nullptr;
    }
    return m_connections[index].get();
  }

  // The same without the level-0 line, for calls that only report on a
  // connection.
  Connection* find(uint32_t index) { return index < count() ? m_connections[index].get() : nullptr; }

  void clear() { m_connections.clear(); }

 private:
  uint32_t m_limit;
  std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace kl3plugin
