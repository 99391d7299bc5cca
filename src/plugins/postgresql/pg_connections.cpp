/*
 * Opens PostgreSQL connections, admits each through the session guard and keeps them in indexed
 * slots. An empty slot is a normal state: drop and a failed replace leave one, and get fills it on
 * the next use. Failures to connect or to pass the guard come back as null, not as exceptions.
 */
#include "plugins/postgresql/pg_connections.h"

#include "plugins/common/plugin_log.h"

namespace kl3pg {

std::string exceptionText(const std::exception& e) {
  std::string text = e.what() != nullptr ? e.what() : "";
  if (text.empty()) return "Unknown exception";
  // Each line break becomes one space, so "a\r\nb" ends up with two.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

ConnectionPtr Connections::open(const Settings& settings) {
  ConnectionPtr connection;
  try {
    connection = std::make_shared<pqxx::connection>(connectionString(settings));
  } catch (const pqxx::broken_connection& e) {
    kl3plugin::log(LOG_ERROR, "make_connection had broken connect " + exceptionText(e));
    return nullptr;
  } catch (const std::exception& e) {
    kl3plugin::log(LOG_ERROR, "make_connection threw exception " + exceptionText(e));
    return nullptr;
  }
  // A refused connection has no other owner here, so returning null closes it.
  return passesGuard(*connection, settings) ? connection : nullptr;
}

bool Connections::passesGuard(pqxx::connection& connection, const Settings& settings) {
  if (!m_guard.active()) return true;
  try {
    kl3plugin::StatementWatchdog::Guard watch = m_watchdog.watch(connection.sock(), statementWatchLimit(settings));
    pqxx::nontransaction transaction(connection);
    const pqxx::result result = transaction.exec(m_guard.statement());
    std::vector<std::string> columns;
    for (pqxx::row::size_type i = 0; i < result.columns(); ++i) columns.emplace_back(result.column_name(i));
    std::optional<std::vector<std::optional<std::string>>> firstRow;
    // No row leaves firstRow unset, while an SQL NULL is an unset value inside it; c_str() alone
    // would make NULL look like empty text.
    if (!result.empty()) {
      firstRow.emplace();
      for (const pqxx::field& field : result[0])
        firstRow->push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
    }
    return m_guard.judge(columns, firstRow) == kl3plugin::SessionGuard::Verdict::Allowed;
  } catch (const std::exception& e) {
    kl3plugin::log(LOG_ERROR,
                   "the instance lock of a new connection failed, the connection is not used: " + exceptionText(e));
    return false;
  }
}

uint32_t Connections::add(ConnectionPtr connection) {
  // Slots are emptied but not erased one by one, so an index stays valid until clear. The limit is
  // not checked here: callers ask full() first.
  m_slots.push_back(std::move(connection));
  return static_cast<uint32_t>(m_slots.size() - 1);
}

ConnectionPtr Connections::get(uint32_t index, const Settings& settings) {
  if (index >= m_slots.size()) {
    kl3plugin::log(LOG_CRITICAL, "getDBConnection failed getting db connection");
    return nullptr;
  }
  if (m_slots[index] == nullptr) m_slots[index] = open(settings);
  return m_slots[index];
}

void Connections::replace(uint32_t index, const Settings& settings) {
  if (index < m_slots.size()) {
    // The slot gives up its share before the new connection is opened.
    m_slots[index].reset();
    m_slots[index] = open(settings);
  }
}

void Connections::drop(uint32_t index) {
  if (index < m_slots.size()) m_slots[index].reset();
}

}  // namespace kl3pg
