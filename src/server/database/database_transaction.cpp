#include "server/database/database_transaction.h"

#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/database/custom_database.h"
#include "server/database/database_query.h"

namespace {

constexpr const char* kChannel = "DatabaseQuery";

// The innermost guard of this thread (each links to the one before it).
thread_local DatabaseTransaction* t_innermost = nullptr;

CustomDatabase& processDatabase() {
  KL3_ASSERT(g_customDatabase != nullptr, kChannel, "no database object");
  return *g_customDatabase;
}

}  // namespace

DatabaseTransaction::DatabaseTransaction() : DatabaseTransaction(processDatabase()) {}

DatabaseTransaction::DatabaseTransaction(CustomDatabase& database) : m_database(database) {
  uint32_t held = 0;
  const bool nested = heldConnection(database, held);
  if (nested) {
    m_connection = held;
    for (const DatabaseTransaction* guard = t_innermost; guard != nullptr; guard = guard->m_outer) {
      if (&guard->m_database == &database) {
        m_depth = guard->m_depth + 1;
        break;
      }
    }
    m_savepoint = "kl3_savepoint_" + std::to_string(m_depth);
  } else if (!database.acquireConnection(m_connection)) {
    m_opened = ERROR_database_error;
    return;
  }
  // From here on this thread's statements on the database use the guard's
  // connection, the opening statement included.
  m_outer = t_innermost;
  t_innermost = this;
  m_opened = control(nested ? "transaction_savepoint.sql" : "transaction_begin.sql");
  if (m_opened.ok()) {
    m_active = true;
    return;
  }
  logMessage(std::string("unable to open a transaction: ") + m_opened.message(), LOG_ERROR, kChannel, 0);
  finish();
}

DatabaseTransaction::~DatabaseTransaction() {
  if (m_active) rollback();
}

bool DatabaseTransaction::heldConnection(const CustomDatabase& database, uint32_t& connection) {
  for (const DatabaseTransaction* guard = t_innermost; guard != nullptr; guard = guard->m_outer) {
    if (&guard->m_database != &database) continue;
    connection = guard->m_connection;
    return true;
  }
  return false;
}

void DatabaseTransaction::undoOnRollback(CustomDatabase& database, std::function<void()> undo) {
  for (DatabaseTransaction* guard = t_innermost; guard != nullptr; guard = guard->m_outer) {
    if (&guard->m_database != &database) continue;
    if (guard->m_active) guard->m_undo.push_back(std::move(undo));
    return;
  }
}

void DatabaseTransaction::undoOnRollback(std::function<void()> undo) {
  if (g_customDatabase != nullptr) undoOnRollback(*g_customDatabase, std::move(undo));
}

ResultCode DatabaseTransaction::control(const char* script) {
  DatabaseQuery query(m_database);
  if (!query.setSQL(script)) return ERROR_database_error;
  if (m_depth > 0) query.setRawString("name", m_savepoint);
  return query.execute();
}

ResultCode DatabaseTransaction::commit() {
  if (!m_active) return ERROR_database_error;
  KL3_ASSERT(t_innermost == this, kChannel, "a transaction was committed while a later one was open");
  const ResultCode result = control(m_depth == 0 ? "transaction_commit.sql" : "transaction_release.sql");
  if (result.failed()) {
    // Whatever the database kept of a failed commit is undone too.
    rollback();
    return result;
  }
  m_active = false;
  finish();
  // A savepoint's memory steps now belong to the transaction around it.
  if (m_depth > 0) {
    for (std::function<void()>& undo : m_undo) undoOnRollback(m_database, std::move(undo));
  }
  m_undo.clear();
  return ERROR_ok;
}

void DatabaseTransaction::rollback() {
  if (!m_active) return;
  KL3_ASSERT(t_innermost == this, kChannel, "a transaction was rolled back while a later one was open");
  m_active = false;
  if (m_depth == 0) {
    // A connection whose rollback failed may still hold the transaction;
    // the failure is logged by the statement itself.
    control("transaction_rollback.sql").ignore();
  } else {
    // The savepoint is undone and then dropped, so the outer transaction
    // goes on as it was before this guard.
    if (control("transaction_rollback_to.sql").ok()) control("transaction_release.sql").ignore();
  }
  finish();
  for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) (*undo)();
  m_undo.clear();
}

void DatabaseTransaction::finish() {
  t_innermost = m_outer;
  if (m_depth == 0) m_database.releaseConnection(m_connection);
}

void UndoLifetime::undoOnRollback(std::function<void()> undo) const {
  DatabaseTransaction::undoOnRollback([alive = std::weak_ptr<const char>(m_alive), undo = std::move(undo)] {
    if (!alive.expired()) undo();
  });
}
