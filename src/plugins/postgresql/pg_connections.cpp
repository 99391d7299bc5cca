#include "plugins/postgresql/pg_connections.h"

#include "plugins/common/plugin_log.h"

namespace kl3pg {

ConnectionPtr makeConnection(const Settings& settings) {
  try {
    return std::make_shared<pqxx::connection>(connectionString(settings));
  } catch (const pqxx::broken_connection& e) {
    kl3plugin::log(LOG_ERROR, "make_connection had broken connect " + exceptionText(e));
  } catch (const std::exception& e) {
    kl3plugin::log(LOG_ERROR, "make_connection threw exception " + exceptionText(e));
  }
  return nullptr;
}

std::string exceptionText(const std::exception& e) {
  std::string text = e.what() != nullptr ? e.what() : "";
  if (text.empty()) return "Unknown exception";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

uint32_t Connections::add(ConnectionPtr connection) {
  m_slots.push_back(std::move(connection));
  return static_cast<uint32_t>(m_slots.size() - 1);
}

ConnectionPtr Connections::get(uint32_t index, const Settings& settings) {
  if (index >= m_slots.size()) {
    kl3plugin::log(LOG_CRITICAL, "getDBConnection failed getting db connection");
    return nullptr;
  }
  if (m_slots[index] == nullptr) m_slots[index] = makeConnection(settings);
  return m_slots[index];
}

void Connections::replace(uint32_t index, const Settings& settings) {
  if (index < m_slots.size()) {
    m_slots[index].reset();
    m_slots[index] = makeConnection(settings);
  }
}

}  // namespace kl3pg
