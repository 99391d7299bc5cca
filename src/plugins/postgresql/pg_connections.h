#pragma once
// The PostgreSQL plug-in's connections: up to 10, index i in slot i. A slot
// holds a shared handle, so a statement keeps the connection it runs on alive
// while the slot is given a replacement after a broken connection.
//
// Threads: add and clear run only from connect/disconnect/shutdown, which the
// host runs alone; a statement call reads and replaces only its own slot.

#include <pqxx/pqxx>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "plugins/postgresql/pg_settings.h"

namespace kl3pg {

using ConnectionPtr = std::shared_ptr<pqxx::connection>;

inline constexpr uint32_t kMaxConnections = 10;

// Opens one connection; null after a level-1 line when that fails.
ConnectionPtr makeConnection(const Settings& settings);

// The exception's text on one line, "Unknown exception" when it has none.
std::string exceptionText(const std::exception& e);

class Connections {
 public:
  bool full() const { return m_slots.size() >= kMaxConnections; }
  uint32_t add(ConnectionPtr connection);
  void clear() { m_slots.clear(); }

  // The connection of the index. An index not below the count is a host
  // fault (level-0 line, the host ends); a slot whose reopening failed
  // earlier is opened again here. Null when there is none.
  ConnectionPtr get(uint32_t index, const Settings& settings);
  // After a broken connection: the slot gets a new connection, or none.
  void replace(uint32_t index, const Settings& settings);

 private:
  std::vector<ConnectionPtr> m_slots;
};

}  // namespace kl3pg
