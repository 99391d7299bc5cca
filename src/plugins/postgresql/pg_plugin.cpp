// The exports of the PostgreSQL plug-in: the 13 of the interface and the
// session guard. Statements run in non-transactions, so the database commits
// each on its own; a broken connection is replaced in its slot and the
// statement tried again at once, unless the caller had opened a transaction
// on it. A statement that runs past the statement time-out is cancelled by
// the server, or, when the server does not answer at all, loses its
// connection and is not tried again. No exception leaves an export.

#include <pqxx/pqxx>

#include <array>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/export_guard.h"
#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/plugin_log.h"
#include "plugins/common/statement_watchdog.h"
#include "plugins/common/transaction_word.h"
#include "plugins/postgresql/pg_connections.h"
#include "plugins/postgresql/pg_settings.h"

namespace {

using kl3pg::ConnectionPtr;
using kl3pg::exceptionText;
using kl3plugin::log;
using kl3plugin::TransactionWord;
using kl3plugin::transactionWord;

constexpr uint32_t kDatabaseError = 1280;
constexpr int kExecTries = 5;
constexpr int kOpenTries = 5;
constexpr int kBulkTries = 3;
// The longest statement of a bulk insert (a single longer row goes alone).
constexpr size_t kMaxBulkStatement = 1 << 20;

// Module state; written only by init, connect, disconnect and shutdown (and
// a statement call's own slot), which the host keeps apart.
kl3pg::Settings g_settings;
kl3plugin::StatementWatchdog g_watchdog;
kl3pg::Connections g_connections(g_watchdog);

using Clock = std::chrono::steady_clock;

// Whether the caller opened a transaction (BEGIN ... COMMIT/ROLLBACK) on a
// slot's connection. A broken connection takes its open transaction with it,
// so a statement inside one is never tried again on the fresh connection: it
// would run outside the transaction the caller believes it is in, and keep
// half of what the caller meant to apply. Each slot is touched only by the
// caller holding its index.
std::array<bool, kl3pg::kMaxConnections> g_inTransaction{};

// After a statement on the slot finished (or failed): a transaction ends with
// its closing word whatever the outcome, since PostgreSQL ends it either way.
void noteTransactionWord(uint32_t index, TransactionWord word, bool succeeded) {
  if (index >= g_inTransaction.size()) return;
  if (word == TransactionWord::Begin && succeeded) g_inTransaction[index] = true;
  if (word == TransactionWord::End) g_inTransaction[index] = false;
}

// A broken connection: the slot gets a new one. True when the statement may be
// tried again there, false when a transaction was lost with the old one.
bool replaceBrokenConnection(uint32_t index) {
  g_connections.replace(index, g_settings);
  if (index >= g_inTransaction.size() || !g_inTransaction[index]) return true;
  g_inTransaction[index] = false;
  log(LOG_ERROR, "connection broken inside a transaction, statement not tried again");
  return false;
}

// A statement that ran past the time-out lost its connection: the slot is
// emptied (its next use connects again, once the server answers) and a
// transaction open on it is gone.
void dropTimedOutConnection(uint32_t index, const std::string& statement) {
  g_connections.drop(index);
  if (index < g_inTransaction.size()) g_inTransaction[index] = false;
  log(LOG_ERROR, "statement timed out after " + std::to_string(g_settings.statementTimeoutSeconds) +
                     " s without an answer from the server, its connection is closed: " + statement.substr(0, 100));
}

kl3plugin::StatementWatchdog::Guard watchStatement(const ConnectionPtr& connection) {
  return g_watchdog.watch(connection->sock(), kl3pg::statementWatchLimit(g_settings));
}

std::string elapsedMs(Clock::time_point start) {
  std::ostringstream text;
  text << std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return text.str();
}

int32_t affectedRows(const pqxx::result& result) { return static_cast<int32_t>(result.affected_rows()); }

[[nodiscard]] uint32_t exec(uint32_t index, const char* statement, const char* idColumn, int32_t* affected,
                            uint64_t* insertId) {
  std::string text = statement;
  const TransactionWord word = transactionWord(statement);
  const bool wantsId = idColumn != nullptr && idColumn[0] != '\0';
  if (wantsId) text += std::string(" RETURNING ") + idColumn;
  for (int triesLeft = kExecTries; triesLeft > 0; --triesLeft) {
    const ConnectionPtr connection = g_connections.get(index, g_settings);
    if (connection == nullptr) return kDatabaseError;
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(connection);
    try {
      const Clock::time_point start = Clock::now();
      pqxx::nontransaction transaction(*connection);
      const pqxx::result result = transaction.exec(text);
      watch.end();
      if (g_settings.logging) log(LOG_ERROR, text + " took " + elapsedMs(start) + " ms");
      *affected = affectedRows(result);
      if (wantsId) {
        if (result.empty()) throw std::runtime_error("statement returned no row for " + std::string(idColumn));
        *insertId = result[0][0].as<uint64_t>();
      }
      noteTransactionWord(index, word, true);
      return 0;
    } catch (const pqxx::deadlock_detected& e) {
      log(LOG_ERROR, "exec detected deadlock, may retry " + exceptionText(e));
    } catch (const pqxx::broken_connection& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, text);
        return kDatabaseError;
      }
      log(LOG_ERROR, "exec detected broken, may retry " + exceptionText(e));
      if (!replaceBrokenConnection(index)) break;
    } catch (const std::exception& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, text);
        return kDatabaseError;
      }
      log(LOG_ERROR, std::string("exec threw exception ") + e.what() + " with sql of " + text);
      noteTransactionWord(index, word, false);
      return kDatabaseError;
    }
  }
  noteTransactionWord(index, word, false);
  return kDatabaseError;
}

[[nodiscard]] uint32_t open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                            kl3dbplugin_row_callback rows, void* context, int32_t* affected) {
  if (statement == nullptr || columns == nullptr || rows == nullptr) return kDatabaseError;
  for (int triesLeft = kOpenTries; triesLeft > 0; --triesLeft) {
    const ConnectionPtr connection = g_connections.get(index, g_settings);
    if (connection == nullptr) return kDatabaseError;
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(connection);
    try {
      pqxx::nontransaction transaction(*connection);
      const Clock::time_point start = Clock::now();
      const pqxx::result result = transaction.exec(statement);
      watch.end();
      *affected = affectedRows(result);
      const auto columnCount = result.columns();
      std::vector<const char*> names(columnCount);
      for (pqxx::row::size_type i = 0; i < columnCount; ++i) names[i] = result.column_name(i);
      columns(static_cast<uint32_t>(columnCount), names.data(), context);
      std::vector<const char*> values(columnCount);
      std::vector<uint64_t> lengths(columnCount);
      for (const pqxx::row& row : result) {
        for (pqxx::row::size_type i = 0; i < columnCount; ++i) {
          const pqxx::field field = row[i];
          values[i] = field.is_null() ? nullptr : field.c_str();
          lengths[i] = field.is_null() ? 0 : field.size();
        }
        rows(values.data(), lengths.data(), context);
      }
      if (g_settings.logging) {
        std::ostringstream line;
        line << "open_2 " << index << ' ' << triesLeft << ' ' << statement << " took " << elapsedMs(start) << " ms ";
        log(LOG_INFO, line.str());
      }
      return 0;
    } catch (const pqxx::broken_connection& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, statement);
        return kDatabaseError;
      }
      std::ostringstream line;
      line << "open_2 broken connection, may retry (" << triesLeft << "/" << kOpenTries << ") " << exceptionText(e);
      log(LOG_ERROR, line.str());
      if (!replaceBrokenConnection(index)) return kDatabaseError;
    } catch (const std::exception& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, statement);
        return kDatabaseError;
      }
      log(LOG_ERROR, "open_2 threw exception " + exceptionText(e));
      return kDatabaseError;
    }
  }
  return kDatabaseError;
}

// Runs the finished statement, tried again on a fresh connection when the
// connection broke; the rows are not pulled a second time.
[[nodiscard]] uint32_t runBulkStatement(uint32_t index, const std::string& statement, const char* head,
                                        const char* rowTemplate, Clock::time_point start) {
  for (int triesLeft = kBulkTries; triesLeft > 0; --triesLeft) {
    const ConnectionPtr connection = g_connections.get(index, g_settings);
    if (connection == nullptr) return kDatabaseError;
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(connection);
    try {
      pqxx::nontransaction transaction(*connection);
      transaction.exec(statement);
      transaction.commit();
      watch.end();
      if (g_settings.logging)
        log(LOG_INFO,
            std::string("bulk_insert of ") + head + rowTemplate + " took " + elapsedMs(start) + " ms " + statement);
      return 0;
    } catch (const pqxx::broken_connection& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, statement);
        return kDatabaseError;
      }
      log(LOG_ERROR, "bulk insert broken, may retry " + exceptionText(e));
      if (!replaceBrokenConnection(index)) return kDatabaseError;
    } catch (const std::exception& e) {
      if (watch.end()) {
        dropTimedOutConnection(index, statement);
        return kDatabaseError;
      }
      log(LOG_ERROR, "exec threw exception " + exceptionText(e));
      return kDatabaseError;
    }
  }
  return kDatabaseError;
}

[[nodiscard]] uint32_t bulkInsert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                  const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  const Clock::time_point start = Clock::now();
  if (g_connections.get(index, g_settings) == nullptr) return kDatabaseError;
  if (head == nullptr || rowTemplate == nullptr || offsets == nullptr || source == nullptr) return kDatabaseError;
  kl3plugin::BulkInsertBuilder builder;
  if (!builder.prepare(head, rowTemplate, valueCount, offsets)) return kDatabaseError;
  // Rows go into statements of at most kMaxBulkStatement bytes, so a large
  // insert is never held as one text; several run inside one transaction (a
  // savepoint within the caller's), so the insert stays all or nothing. No
  // row at all sends nothing.
  const bool nested = index < g_inTransaction.size() && g_inTransaction[index];
  int32_t affected = 0;
  uint64_t insertId = 0;
  const auto control = [&](const char* statement) -> uint32_t {
    // A savepoint statement must not touch the caller's transaction mark.
    return nested ? runBulkStatement(index, statement, head, rowTemplate, start)
                  : exec(index, statement, "", &affected, &insertId);
  };
  kl3plugin::BulkInsertBuilder::Transaction transaction;
  transaction.open = [&] { return control(nested ? "SAVEPOINT kl3_bulk_insert" : "BEGIN"); };
  transaction.commit = [&] { return control(nested ? "RELEASE SAVEPOINT kl3_bulk_insert" : "COMMIT"); };
  transaction.undo = [&] {
    control(nested ? "ROLLBACK TO SAVEPOINT kl3_bulk_insert" : "ROLLBACK");
    if (nested) control("RELEASE SAVEPOINT kl3_bulk_insert");
  };
  return builder.runAllOrNothing(
      source, context, kMaxBulkStatement,
      [&](const std::string& statement) { return runBulkStatement(index, statement, head, rowTemplate, start); },
      transaction);
}

int32_t tableExists(uint32_t index, const char* table) {
  const ConnectionPtr connection = g_connections.get(index, g_settings);
  if (connection == nullptr || table == nullptr) return 0;
  try {
    pqxx::work transaction(*connection);
    const pqxx::result result = transaction.exec_params(
        "SELECT EXISTS \n\t\t(SELECT 1\n\t\tFROM information_schema.tables\n\t\tWHERE table_name = $1\n\t\t); ",
        std::string(table));
    transaction.commit();
    if (result.empty()) {
      log(LOG_ERROR, "table_exists query didn't return result? ");
      return 0;
    }
    return result[0][0].as<bool>() ? 1 : 0;
  } catch (const std::exception& e) {
    log(LOG_ERROR, "table exists threw exception " + exceptionText(e));
    return static_cast<int32_t>(kDatabaseError);
  }
}

}  // namespace

extern "C" {

uint32_t kl3dbplugin_init(kl3dbplugin_log_callback logCallback, const char* parameter) {
  kl3plugin::setLogCallback(logCallback);
  return kl3plugin::guarded(
      "init", [&] { return kl3pg::loadSettings(parameter, g_settings); }, kDatabaseError);
}

uint32_t kl3dbplugin_shutdown(void) {
  return kl3plugin::guarded(
      "shutdown",
      [] {
        g_connections.clear();
        g_inTransaction.fill(false);
        g_connections.guard().set(nullptr);
        g_watchdog.stop();
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_connect(uint32_t* index) {
  return kl3plugin::guarded(
      "connect",
      [&]() -> uint32_t {
        if (g_connections.full()) return kDatabaseError;
        ConnectionPtr connection = g_connections.open(g_settings);
        if (connection == nullptr) return kDatabaseError;
        *index = g_connections.add(std::move(connection));
        if (*index < g_inTransaction.size()) g_inTransaction[*index] = false;
        return 0;
      },
      kDatabaseError);
}

uint32_t kl3dbplugin_disconnect(void) {
  return kl3plugin::guarded(
      "disconnect",
      [] {
        g_connections.clear();
        g_inTransaction.fill(false);
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_exec(uint32_t index, const char* statement, const char* returningColumn, int32_t* affectedRows,
                          uint64_t* insertId) {
  return kl3plugin::guarded(
      "exec", [&] { return exec(index, statement, returningColumn, affectedRows, insertId); }, kDatabaseError);
}

uint32_t kl3dbplugin_open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                          kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows, uint64_t* insertId) {
  *affectedRows = 0;
  *insertId = 0;
  return kl3plugin::guarded(
      "open_2", [&] { return open(index, statement, columns, rows, context, affectedRows); }, kDatabaseError);
}

uint32_t kl3dbplugin_bulk_insert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                 const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  return kl3plugin::guarded(
      "bulk insert", [&] { return bulkInsert(index, head, rowTemplate, valueCount, offsets, source, context); },
      kDatabaseError);
}

int32_t kl3dbplugin_tableexists(uint32_t index, const char* table) {
  return kl3plugin::guarded(
      "table exists", [&] { return tableExists(index, table); }, static_cast<int32_t>(kDatabaseError));
}

const char* kl3dbplugin_version(void) { return "1"; }

const char* kl3dbplugin_name(void) { return "PostgreSQL plugin, version 1, built on libpqxx and libpq"; }

const char* kl3dbplugin_shortname(void) { return "postgresql"; }

uint32_t kl3dbplugin_apiversion(void) { return KL3DBPLUGIN_API_VERSION; }

// The reasons go to the log as they happen; there is no per-connection text.
const char* kl3dbplugin_getlasterror(uint32_t) { return ""; }

uint32_t kl3dbplugin_sessionguard(const char* statement) {
  return kl3plugin::guarded(
      "session guard",
      [&] {
        g_connections.guard().set(statement);
        return 0u;
      },
      kDatabaseError);
}

}  // extern "C"
