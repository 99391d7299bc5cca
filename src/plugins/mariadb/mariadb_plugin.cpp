// The exports of the MariaDB plug-in: the 13 of the interface and the
// session guard. Each connection sits in one of 100 fixed slots with the
// server's packet limit beside it; a bulk insert is cut into statements of
// at most 1 MiB that stay 256 bytes below that limit, run in one transaction
// when there are several. Exec, open and the table check leave their reasons
// to getlasterror.
//
// A connection that is lost is opened again by the plug-in (running the
// session guard first): outside a transaction the statement is tried again
// there at once; inside one it fails, and so does every later statement of
// that transaction until its COMMIT or ROLLBACK, so nothing of it runs on its
// own. A statement that runs past the statement time-out is stopped by the
// server, or, when the server does not answer at all, loses its connection
// and is not tried again. No exception leaves an export.

#include <mysql.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/export_guard.h"
#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/plugin_log.h"
#include "plugins/common/session_guard.h"
#include "plugins/common/statement_watchdog.h"
#include "plugins/common/transaction_word.h"
#include "plugins/mariadb/mariadb_connection.h"
#include "plugins/mariadb/mariadb_settings.h"

namespace {

using kl3maria::kDatabaseError;
using kl3plugin::log;
using kl3plugin::TransactionWord;
using kl3plugin::transactionWord;

constexpr uint32_t kMaxConnections = 100;
constexpr int kExecTries = 3;
constexpr unsigned int kDeadlock = 1213;
// Room kept free below max_allowed_packet in every statement sent.
constexpr uint64_t kPacketReserve = 256;
// The longest statement of a bulk insert (a single longer row goes alone).
constexpr uint64_t kMaxBulkStatement = 1 << 20;

struct Slot {
  bool open = false;        // handed out by connect and not closed by disconnect
  MYSQL* handle = nullptr;  // null while open: lost, opened again on the next use
  uint64_t packetLimit = 0;
  // The connection was lost inside a transaction: its statements fail until
  // the transaction's end is asked for.
  bool lostTransaction = false;
};

// Module state; written only by init, connect, disconnect, shutdown and
// sessionguard, which the host runs alone (and a statement call's own slot).
// The count is the number of indexes handed out: it stays after disconnect,
// so an old index can never reach a newer connection of another user.
kl3maria::Settings g_settings;
kl3plugin::SessionGuard g_guard;
kl3plugin::StatementWatchdog g_watchdog;
std::array<Slot, kMaxConnections> g_slots;
uint32_t g_count = 0;

void closeSlot(Slot& slot) {
  if (slot.handle != nullptr) mysql_close(slot.handle);
  slot.handle = nullptr;
}

void closeAll() {
  for (uint32_t i = 0; i < g_count; ++i) {
    closeSlot(g_slots[i]);
    g_slots[i].open = false;
    g_slots[i].lostTransaction = false;
  }
}

// A connected handle that passed the session guard, with its packet limit;
// false after a level-1 line (the handle is closed then).
bool openSlot(Slot& slot) {
  MYSQL* handle = nullptr;
  if (kl3maria::openConnection(g_settings, handle) != 0) {
    log(LOG_ERROR, "mysql_real_connect() to " + kl3maria::connectionTarget(g_settings) +
                       " failed with error: " + (handle != nullptr ? mysql_error(handle) : ""));
    if (handle != nullptr) mysql_close(handle);
    return false;
  }
  const uint64_t limit = kl3maria::readMaxAllowedPacket(handle);
  if (limit == 0 || !kl3maria::passesGuard(handle, g_guard)) {
    mysql_close(handle);
    return false;
  }
  closeSlot(slot);
  slot.handle = handle;
  slot.packetLimit = limit;
  return true;
}

// The slot of an index in use; null after a level-0 line (the host ends).
Slot* slotOf(uint32_t index) {
  if (index >= g_count) {
    log(LOG_CRITICAL, "getDBConnection failed getting db connection");
    return nullptr;
  }
  if (!g_slots[index].open) {
    log(LOG_CRITICAL, "getDBConnection failed getting db connection (NULL)");
    return nullptr;
  }
  return &g_slots[index];
}

// Whether the statement may run on the slot, else its answer: a lost
// transaction lets only its end through (a ROLLBACK then has nothing left to
// undo, a COMMIT fails: its work is gone), and a lost connection is opened
// again.
bool readyFor(Slot& slot, const char* statement, uint32_t& answer) {
  if (slot.lostTransaction) {
    if (transactionWord(statement) != TransactionWord::End) {
      log(LOG_ERROR, "statement of a transaction that was lost with its connection not run");
      answer = kDatabaseError;
      return false;
    }
    slot.lostTransaction = false;
    answer = kl3plugin::commitsTransaction(statement) ? kDatabaseError : 0;
    return false;
  }
  if (slot.handle == nullptr && !openSlot(slot)) {
    answer = kDatabaseError;
    return false;
  }
  return true;
}

[[nodiscard]] uint32_t connect(uint32_t* index) {
  if (g_count >= kMaxConnections) return kDatabaseError;
  Slot slot;
  if (!openSlot(slot)) return kDatabaseError;
  slot.open = true;
  g_slots[g_count] = slot;
  *index = g_count++;
  return 0;
}

// Whether the session had a transaction open when its last reply came.
bool insideTransaction(MYSQL* handle) {
  unsigned int status = 0;
  if (mariadb_get_infov(handle, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

kl3plugin::StatementWatchdog::Guard watchStatement(MYSQL* handle) {
  return g_watchdog.watch(static_cast<int>(mysql_get_socket(handle)), kl3maria::statementWatchLimit(g_settings));
}

std::string firstBytes(const std::string& statement) { return statement.substr(0, 100); }

// What follows a statement that met a lost connection: the slot is closed,
// and a transaction open on it is lost. True when the statement may be tried
// again on a new connection (it was not part of a transaction and did not
// run past the time-out).
bool afterLostConnection(Slot& slot, bool wasInTransaction, bool timedOut, const std::string& statement) {
  closeSlot(slot);
  if (timedOut) {
    log(LOG_ERROR, "statement timed out after " + std::to_string(g_settings.statementTimeoutSeconds) +
                       " s without an answer from the server, its connection is closed: " + firstBytes(statement));
  }
  if (wasInTransaction) {
    slot.lostTransaction = transactionWord(statement.c_str()) != TransactionWord::End;
    log(LOG_ERROR, "connection lost inside a transaction, statement not tried again");
    return false;
  }
  return !timedOut;
}

[[nodiscard]] uint32_t exec(uint32_t index, const char* statement, int32_t* affected, uint64_t* insertId) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || statement == nullptr) return kDatabaseError;
  const std::string text = statement;
  uint32_t answer = 0;
  if (!readyFor(*slot, statement, answer)) return answer;
  bool reopened = false;
  for (int tries = 0; tries < kExecTries; ++tries) {
    MYSQL* handle = slot->handle;
    // A deadlock rolls the whole transaction back: a statement that was part
    // of one is not run again on its own, or the caller would keep half of
    // what it meant to apply.
    const bool wasInTransaction = insideTransaction(handle);
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(handle);
    if (mysql_real_query(handle, text.data(), text.size()) == 0) {
      // Rows nobody wants must still be read before the next statement.
      if (mysql_field_count(handle) > 0) mysql_free_result(mysql_store_result(handle));
      watch.end();
      *affected = static_cast<int32_t>(mysql_affected_rows(handle));
      *insertId = mysql_insert_id(handle);
      return 0;
    }
    const bool timedOut = watch.end();
    const unsigned int error = mysql_errno(handle);
    if (timedOut || kl3maria::isLostConnection(error)) {
      // Once only: a connection lost again at once is not a passing loss.
      if (!afterLostConnection(*slot, wasInTransaction, timedOut, text) || reopened || !openSlot(*slot))
        return kDatabaseError;
      reopened = true;
      continue;
    }
    if (error != kDeadlock) return kDatabaseError;
    if (wasInTransaction) {
      log(LOG_ERROR, "deadlock inside a transaction, the transaction was rolled back; statement not tried again");
      return kDatabaseError;
    }
  }
  return kDatabaseError;
}

[[nodiscard]] uint32_t open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                            kl3dbplugin_row_callback rows, void* context, int32_t* affected, uint64_t* insertId) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || statement == nullptr || columns == nullptr || rows == nullptr) return kDatabaseError;
  const std::string text = statement;
  uint32_t answer = 0;
  if (!readyFor(*slot, statement, answer)) return answer;
  for (bool reopened = false;;) {
    MYSQL* handle = slot->handle;
    const bool wasInTransaction = insideTransaction(handle);
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(handle);
    if (mysql_real_query(handle, text.data(), text.size()) != 0) {
      const bool timedOut = watch.end();
      if (!(timedOut || kl3maria::isLostConnection(mysql_errno(handle)))) return kDatabaseError;
      if (!afterLostConnection(*slot, wasInTransaction, timedOut, text) || reopened || !openSlot(*slot))
        return kDatabaseError;
      reopened = true;
      continue;
    }
    // Rows handed on are not taken back: a loss from here on is only an error.
    const uint32_t streamed = kl3maria::streamRows(handle, columns, rows, context);
    const bool timedOut = watch.end();
    if (streamed != 0) {
      if (timedOut || kl3maria::isLostConnection(mysql_errno(handle)))
        afterLostConnection(*slot, wasInTransaction, timedOut, text);
      return kDatabaseError;
    }
    *affected = static_cast<int32_t>(mysql_affected_rows(handle));
    *insertId = mysql_insert_id(handle);
    return 0;
  }
}

[[nodiscard]] uint32_t bulkInsert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                  const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || head == nullptr || rowTemplate == nullptr || offsets == nullptr || source == nullptr)
    return kDatabaseError;
  uint32_t answer = 0;
  if (!readyFor(*slot, head, answer)) return answer;
  kl3plugin::BulkInsertBuilder builder;
  if (!builder.prepare(head, rowTemplate, valueCount, offsets)) return kDatabaseError;
  const uint64_t budget = slot->packetLimit - kPacketReserve;
  MYSQL* handle = slot->handle;
  // Statements of at most kMaxBulkStatement bytes (or the packet limit), so
  // a large insert is never held as one text; several run inside one
  // transaction (a savepoint within the caller's): all or nothing.
  const bool nested = insideTransaction(handle);
  bool lost = false;
  // Runs one statement of the insert; the rows are not pulled again, so a
  // lost connection ends the insert. A failure is logged with the library's
  // text (control statements) or the query's result (the rows).
  const auto send = [&](const std::string& statement, bool rows) -> uint32_t {
    if (lost) return kDatabaseError;
    kl3plugin::StatementWatchdog::Guard watch = watchStatement(handle);
    const int result = mysql_real_query(handle, statement.data(), statement.size());
    if (result == 0 && mysql_field_count(handle) > 0) mysql_free_result(mysql_store_result(handle));
    const bool timedOut = watch.end();
    if (result == 0) return 0;
    log(LOG_ERROR, "mysql statement returned error: " + (rows ? std::to_string(result) : mysql_error(handle)) +
                       " query: " + (rows ? firstBytes(statement) : statement));
    if (timedOut || kl3maria::isLostConnection(mysql_errno(handle))) {
      afterLostConnection(*slot, nested, timedOut, statement);
      lost = true;
    }
    return kDatabaseError;
  };
  const auto control = [&](const char* statement) -> uint32_t { return send(statement, false); };
  kl3plugin::BulkInsertBuilder::Transaction transaction;
  transaction.open = [&] { return control(nested ? "SAVEPOINT kl3_bulk_insert" : "START TRANSACTION"); };
  transaction.commit = [&] { return control(nested ? "RELEASE SAVEPOINT kl3_bulk_insert" : "COMMIT"); };
  transaction.undo = [&] { control(nested ? "ROLLBACK TO SAVEPOINT kl3_bulk_insert" : "ROLLBACK"); };
  const size_t maxLength = static_cast<size_t>(std::min<uint64_t>(budget, kMaxBulkStatement));
  return builder.runAllOrNothing(
      source, context, maxLength,
      [&](const std::string& statement) -> uint32_t {
        // Only a single row too large for the packet limit gets here oversized.
        if (statement.size() > budget) {
          log(LOG_ERROR, "mysql statement is too large for global.max_allowed_packet: " + firstBytes(statement));
          return kDatabaseError;
        }
        return send(statement, true);
      },
      transaction);
}

// Tables of the current database whose names match the name as a LIKE
// pattern; the name is quoted here, never pasted in as it is.
int32_t tableExists(uint32_t index, const char* table) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || table == nullptr) return 0;
  uint32_t answer = 0;
  if (!readyFor(*slot, "", answer)) return 0;
  std::string statement = "SHOW TABLES LIKE '";
  for (const char* c = table; *c != '\0'; ++c) {
    if (*c == '\'') statement += '\'';
    statement += *c;
  }
  statement += '\'';
  if (mysql_real_query(slot->handle, statement.data(), statement.size()) != 0) return 0;
  MYSQL_RES* result = mysql_store_result(slot->handle);
  if (result == nullptr) return 0;
  const bool found = mysql_num_rows(result) > 0;
  mysql_free_result(result);
  return found ? 1 : 0;
}

}  // namespace

extern "C" {

uint32_t kl3dbplugin_init(kl3dbplugin_log_callback logCallback, const char* parameter) {
  kl3plugin::setLogCallback(logCallback);
  return kl3plugin::guarded(
      "init",
      [&]() -> uint32_t {
        if (const uint32_t code = kl3maria::loadSettings(parameter, g_settings); code != 0) return code;
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
          log(LOG_ERROR, "Could not initialize mariadb library");
          return kDatabaseError;
        }
        return kl3maria::connectWhenReady(g_settings);
      },
      kDatabaseError);
}

uint32_t kl3dbplugin_shutdown(void) {
  return kl3plugin::guarded(
      "shutdown",
      [] {
        closeAll();
        g_count = 0;  // only unloading follows; a later init starts afresh
        g_guard.set(nullptr);
        g_watchdog.stop();
        mysql_library_end();
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_connect(uint32_t* index) {
  return kl3plugin::guarded(
      "connect", [&] { return connect(index); }, kDatabaseError);
}

uint32_t kl3dbplugin_disconnect(void) {
  return kl3plugin::guarded(
      "disconnect",
      [] {
        closeAll();
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_exec(uint32_t index, const char* statement, const char*, int32_t* affectedRows,
                          uint64_t* insertId) {
  return kl3plugin::guarded(
      "exec", [&] { return exec(index, statement, affectedRows, insertId); }, kDatabaseError);
}

uint32_t kl3dbplugin_open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                          kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows, uint64_t* insertId) {
  return kl3plugin::guarded(
      "open", [&] { return open(index, statement, columns, rows, context, affectedRows, insertId); }, kDatabaseError);
}

uint32_t kl3dbplugin_bulk_insert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                 const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  return kl3plugin::guarded(
      "bulk insert", [&] { return bulkInsert(index, head, rowTemplate, valueCount, offsets, source, context); },
      kDatabaseError);
}

int32_t kl3dbplugin_tableexists(uint32_t index, const char* table) {
  return kl3plugin::guarded(
      "table exists", [&] { return tableExists(index, table); }, 0);
}

const char* kl3dbplugin_version(void) { return "2"; }

const char* kl3dbplugin_name(void) { return "MariaDB plugin, version 3, built on MariaDB Connector/C"; }

const char* kl3dbplugin_shortname(void) { return "mariadb"; }

uint32_t kl3dbplugin_apiversion(void) { return KL3DBPLUGIN_API_VERSION; }

const char* kl3dbplugin_getlasterror(uint32_t index) {
  // Asked only to complete an error line; an unknown or closed index has none.
  if (index >= g_count || g_slots[index].handle == nullptr) return "";
  return mysql_error(g_slots[index].handle);
}

uint32_t kl3dbplugin_sessionguard(const char* statement) {
  return kl3plugin::guarded(
      "session guard",
      [&] {
        g_guard.set(statement);
        return 0u;
      },
      kDatabaseError);
}

}  // extern "C"
