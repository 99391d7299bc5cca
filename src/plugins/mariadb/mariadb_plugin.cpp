// The 13 exports of the MariaDB plug-in. Each connection sits in one of 100
// fixed slots with the server's packet limit beside it; a bulk insert is cut
// into statements of at most 1 MiB that stay 256 bytes below that limit, run
// in one transaction when there are several. Exec, open and the
// table check leave their reasons to getlasterror. No exception leaves an
// export.

#include <mysql.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/export_guard.h"
#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/plugin_log.h"
#include "plugins/mariadb/mariadb_connection.h"
#include "plugins/mariadb/mariadb_settings.h"

namespace {

using kl3maria::kDatabaseError;
using kl3plugin::log;

constexpr uint32_t kMaxConnections = 100;
constexpr int kExecTries = 3;
constexpr unsigned int kDeadlock = 1213;
// Room kept free below max_allowed_packet in every statement sent.
constexpr uint64_t kPacketReserve = 256;
// The longest statement of a bulk insert (a single longer row goes alone).
constexpr uint64_t kMaxBulkStatement = 1 << 20;

struct Slot {
  MYSQL* handle = nullptr;
  uint64_t packetLimit = 0;
};

// Module state; written only by init, connect, disconnect and shutdown, which
// the host runs alone. The count is the number of indexes handed out: it
// stays after disconnect, so an old index can never reach a newer
// connection of another user.
kl3maria::Settings g_settings;
std::array<Slot, kMaxConnections> g_slots;
uint32_t g_count = 0;

// The slot of an index in use; null after a level-0 line (the host ends).
Slot* slotOf(uint32_t index) {
  if (index >= g_count) {
    log(LOG_CRITICAL, "getDBConnection failed getting db connection");
    return nullptr;
  }
  if (g_slots[index].handle == nullptr) {
    log(LOG_CRITICAL, "getDBConnection failed getting db connection (NULL)");
    return nullptr;
  }
  return &g_slots[index];
}

void closeAll() {
  for (uint32_t i = 0; i < g_count; ++i) {
    if (g_slots[i].handle != nullptr) mysql_close(g_slots[i].handle);
    g_slots[i].handle = nullptr;
  }
}

[[nodiscard]] uint32_t connect(uint32_t* index) {
  if (g_count >= kMaxConnections) return kDatabaseError;
  MYSQL* handle = nullptr;
  if (kl3maria::openConnection(g_settings, handle) != 0) {
    log(LOG_ERROR, "mysql_real_connect() to " + kl3maria::connectionTarget(g_settings) +
                       " failed with error: " + (handle != nullptr ? mysql_error(handle) : ""));
    if (handle != nullptr) mysql_close(handle);
    return kDatabaseError;
  }
  const uint64_t limit = kl3maria::readMaxAllowedPacket(handle);
  if (limit == 0) {
    mysql_close(handle);
    return kDatabaseError;
  }
  g_slots[g_count] = Slot{handle, limit};
  *index = g_count++;
  return 0;
}

// Whether the session had a transaction open when its last reply came.
bool insideTransaction(MYSQL* handle) {
  unsigned int status = 0;
  if (mariadb_get_infov(handle, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

[[nodiscard]] uint32_t exec(uint32_t index, const char* statement, int32_t* affected, uint64_t* insertId) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || statement == nullptr) return kDatabaseError;
  MYSQL* handle = slot->handle;
  const std::string text = statement;
  for (int tries = 0; tries < kExecTries; ++tries) {
    // A deadlock rolls the whole transaction back: a statement that was part
    // of one is not run again on its own, or the caller would keep half of
    // what it meant to apply.
    const bool wasInTransaction = insideTransaction(handle);
    if (mysql_real_query(handle, text.data(), text.size()) == 0) {
      // Rows nobody wants must still be read before the next statement.
      if (mysql_field_count(handle) > 0) mysql_free_result(mysql_store_result(handle));
      *affected = static_cast<int32_t>(mysql_affected_rows(handle));
      *insertId = mysql_insert_id(handle);
      return 0;
    }
    if (mysql_errno(handle) != kDeadlock) return kDatabaseError;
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
  if (kl3maria::queryRows(slot->handle, statement, columns, rows, context) != 0) return kDatabaseError;
  *affected = static_cast<int32_t>(mysql_affected_rows(slot->handle));
  *insertId = mysql_insert_id(slot->handle);
  return 0;
}

std::string firstBytes(const std::string& statement) { return statement.substr(0, 100); }

[[nodiscard]] uint32_t bulkInsert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                  const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || head == nullptr || rowTemplate == nullptr || offsets == nullptr || source == nullptr)
    return kDatabaseError;
  kl3plugin::BulkInsertBuilder builder;
  if (!builder.prepare(head, rowTemplate, valueCount, offsets)) return kDatabaseError;
  const uint64_t budget = slot->packetLimit - kPacketReserve;
  MYSQL* handle = slot->handle;
  // Statements of at most kMaxBulkStatement bytes (or the packet limit), so
  // a large insert is never held as one text; several run inside one
  // transaction (a savepoint within the caller's): all or nothing.
  const bool nested = insideTransaction(handle);
  const auto control = [handle](const char* statement) -> uint32_t {
    if (mysql_real_query(handle, statement, std::strlen(statement)) != 0) {
      log(LOG_ERROR, std::string("mysql statement returned error: ") + mysql_error(handle) + " query: " + statement);
      return kDatabaseError;
    }
    return 0;
  };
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
        if (const int result = mysql_real_query(handle, statement.data(), statement.size()); result != 0) {
          log(LOG_ERROR,
              "mysql statement returned error: " + std::to_string(result) + " query: " + firstBytes(statement));
          return kDatabaseError;
        }
        if (mysql_field_count(handle) > 0) mysql_free_result(mysql_store_result(handle));
        return 0;
      },
      transaction);
}

// Tables of the current database whose names match the name as a LIKE
// pattern; the name is quoted here, never pasted in as it is.
int32_t tableExists(uint32_t index, const char* table) {
  Slot* slot = slotOf(index);
  if (slot == nullptr || table == nullptr) return 0;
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

}  // extern "C"
