#pragma once
// The PostgreSQL plug-in's connections: up to 10, index i in slot i. A slot
// holds a shared handle, so a statement keeps the connection it runs on alive
// while the slot is given a replacement after a broken connection. Every
// connection opened runs the session guard first, once the host set one.
//
// Threads: add, clear and the guard's setting run only from the exports the
// host runs alone (connect, disconnect, shutdown, sessionguard); a statement
// call reads and replaces only its own slot.

#include <pqxx/pqxx>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "plugins/common/session_guard.h"
#include "plugins/common/statement_watchdog.h"
#include "plugins/postgresql/pg_settings.h"

namespace kl3pg {

using ConnectionPtr = std::shared_ptr<pqxx::connection>;

inline constexpr uint32_t kMaxConnections = 10;

// The exception's text on one line, "Unknown exception" when it has none.
std::string exceptionText(const std::exception& e);

class Connections {
 public:
  explicit Connections(kl3plugin::StatementWatchdog& watchdog) : m_watchdog(watchdog) {}

  bool full() const { return m_slots.size() >= kMaxConnections; }
  uint32_t add(ConnectionPtr connection);
  void clear() { m_slots.clear(); }

  // Opens one connection and runs the session guard on it; null after a
  // level-1 line when either fails (a guard that finds the database held by
  // another process logs the level-0 line that ends the host).
  ConnectionPtr open(const Settings& settings);

  // The connection of the index. An index not below the count is a host
  // fault (level-0 line, the host ends); a slot whose connection broke or
  // timed out earlier is opened again here. Null when there is none.
  ConnectionPtr get(uint32_t index, const Settings& settings);
  // After a broken connection: the slot gets a new connection, or none.
  void replace(uint32_t index, const Settings& settings);
  // After a statement that timed out: the slot's connection goes, and the
  // slot's next use opens a new one (the server may not answer yet).
  void drop(uint32_t index);

  kl3plugin::SessionGuard& guard() { return m_guard; }

 private:
  bool passesGuard(pqxx::connection& connection, const Settings& settings);

  kl3plugin::StatementWatchdog& m_watchdog;
  kl3plugin::SessionGuard m_guard;
  std::vector<ConnectionPtr> m_slots;
};

}  // namespace kl3pg
