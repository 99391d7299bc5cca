// The 13 exports of the SQLite plug-in. No exception leaves an export: each
// body runs inside a guard that turns one into a database error.

#include <string>

#include "plugins/common/connection_table.h"
#include "plugins/common/export_guard.h"
#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/plugin_log.h"
#include "plugins/sqlite3/sqlite_connection.h"
#include "plugins/sqlite3/sqlite_settings.h"

namespace {

constexpr uint32_t kDatabaseError = 1280;
constexpr uint32_t kMaxConnections = 100;

// Module state; written only by init, connect, disconnect and shutdown,
// which the host runs alone.
kl3sqlite::Settings g_settings;
kl3plugin::ConnectionTable<kl3sqlite::Connection> g_connections(kMaxConnections);

// The failure value has the body's own return type, so bodies returning a bare 0 next to a
// uint32_t code must spell out their return type.
template <typename Body>
auto guarded(Body body, decltype(body()) failure) noexcept -> decltype(body()) {
  return kl3plugin::guarded("sqlite3 plugin", body, failure);
}

}  // namespace

extern "C" {

uint32_t kl3dbplugin_init(kl3dbplugin_log_callback log, const char* parameter) {
  // Set before the settings load, so that messages logged meanwhile can reach the host.
  kl3plugin::setLogCallback(log);
  // Connect opens with these settings, so init has to come first.
  return guarded([&] { return kl3sqlite::loadSettings(parameter, g_settings); }, kDatabaseError);
}

uint32_t kl3dbplugin_shutdown(void) {
  // Reports 0 even when clearing throws: the host gets no failure from a shutdown.
  return guarded(
      [] {
        g_connections.clear();
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_connect(uint32_t* index) {
  return guarded(
      [&]() -> uint32_t {
        // Checked before opening, so a full table doesn't touch the database file.
        if (g_connections.full()) return kDatabaseError;
        auto connection = kl3sqlite::Connection::open(g_settings);
        // The reason is already logged by open; without an index the host can't ask for it through
        // getlasterror. The index is left unwritten.
        if (!connection) return kDatabaseError;
        *index = g_connections.add(std::move(connection));
        return 0;
      },
      kDatabaseError);
}

// Takes no index: one call clears the whole table, as shutdown does.
uint32_t kl3dbplugin_disconnect(void) {
  return guarded(
      [] {
        g_connections.clear();
        return 0u;
      },
      0u);
}

uint32_t kl3dbplugin_exec(uint32_t index, const char* statement, const char* returningColumn, int32_t* affectedRows,
                          uint64_t* insertId) {
  return guarded(
      [&]() -> uint32_t {
        kl3sqlite::Connection* connection = g_connections.get(index);
        if (connection == nullptr || statement == nullptr) return kDatabaseError;
        // Both outputs are written only on success; after a failure they hold what the caller put
        // there. A busy database gives 1280 here, not the 1285 of kl3dbplugin_open.
        return connection->exec(statement, returningColumn, affectedRows, insertId);
      },
      kDatabaseError);
}

uint32_t kl3dbplugin_open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                          kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows, uint64_t* insertId) {
  *affectedRows = 0;
  *insertId = 0;
  return guarded(
      [&]() -> uint32_t {
        kl3sqlite::Connection* connection = g_connections.get(index);
        if (connection == nullptr || statement == nullptr || columns == nullptr || rows == nullptr)
          return kDatabaseError;
        // The insert id stays 0, as query yields none. Row values point into SQLite's buffers and
        // hold only during the callback, so the host must copy what it keeps. Rows may already
        // have been delivered when an error code comes back.
        return connection->query(statement, columns, rows, context, affectedRows);
      },
      kDatabaseError);
}

uint32_t kl3dbplugin_bulk_insert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                 const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  return guarded(
      [&]() -> uint32_t {
        kl3sqlite::Connection* connection = g_connections.get(index);
        if (connection == nullptr || head == nullptr || rowTemplate == nullptr || source == nullptr)
          return kDatabaseError;
        // The savepoint nests inside a transaction the host has open, so a failure undoes the rows
        // of this call and leaves the earlier work in place.
        return connection->bulkInsert(head, rowTemplate, valueCount, offsets, source, context);
      },
      kDatabaseError);
}

int32_t kl3dbplugin_tableexists(uint32_t index, const char* table) {
  return guarded(
      [&]() -> int32_t {
        kl3sqlite::Connection* connection = g_connections.get(index);
        // 0 also stands for an unknown index, a null name or a failed lookup. The name is compared
        // case-sensitively, and views don't count.
        return connection != nullptr && table != nullptr && connection->tableExists(table) ? 1 : 0;
      },
      0);
}

const char* kl3dbplugin_version(void) { return "1"; }

const char* kl3dbplugin_name(void) { return "SQLite3 plugin, version 1, built on the SQLite library"; }

const char* kl3dbplugin_shortname(void) { return "sqlite3"; }

uint32_t kl3dbplugin_apiversion(void) { return KL3DBPLUGIN_API_VERSION; }

const char* kl3dbplugin_getlasterror(uint32_t index) {
  // Asked only to complete an error line; an unknown index has no error text.
  const kl3sqlite::Connection* connection = g_connections.find(index);
  // The pointer leads into the connection's own string: read it before the next call on that index
  // and before disconnect. A success doesn't clear the text, so it means something only right
  // after a failure.
  return connection != nullptr ? connection->lastError() : "";
}

}  // extern "C"
