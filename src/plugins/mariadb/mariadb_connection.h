#pragma once
// Opening MariaDB connections and the statement helpers the plug-in's exports
// share. Every connection speaks utf8mb4 and runs with NO_BACKSLASH_ESCAPES
// (set by its init command): a backslash in a quoted SQL text is a plain
// character. The client library does not reconnect by itself: the plug-in
// opens a new connection where one was lost, and runs its session guard
// there first.
//
// Threads: a handle is used by one caller at a time.

#include <mysql.h>

#include <cstdint>
#include <string>

#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/session_guard.h"
#include "plugins/mariadb/mariadb_settings.h"

namespace kl3maria {

inline constexpr uint32_t kDatabaseError = 1280;

// Makes and connects a handle. 0 when connected, else 1280; the handle, if
// one was made, is the caller's to close in both cases. The statement
// time-out of the settings bounds the connect, and the server stops a
// statement that runs longer.
[[nodiscard]] uint32_t openConnection(const Settings& settings, MYSQL*& handle);

// Whether a client error says the connection is gone (the server closed it,
// killed it, or stopped answering).
bool isLostConnection(unsigned int error);

// Where a connection goes, for error lines: "server 127.0.0.1:3306" or
// "socket /run/mysqld/mysqld.sock", then the user and the database.
std::string connectionTarget(const Settings& settings);

// The server's max_allowed_packet; 0 when it can't be read, and 0 after a
// level-1 line when it is below 4096.
uint64_t readMaxAllowedPacket(MYSQL* handle);

// Runs the statement and streams its result set through the callbacks (one
// row fetched at a time). 1280 when it fails or yields no result set.
[[nodiscard]] uint32_t queryRows(MYSQL* handle, const std::string& statement, kl3dbplugin_column_callback columns,
                                 kl3dbplugin_row_callback rows, void* context);
// The second half of queryRows, after mysql_real_query succeeded.
[[nodiscard]] uint32_t streamRows(MYSQL* handle, kl3dbplugin_column_callback columns, kl3dbplugin_row_callback rows,
                                  void* context);

// The session guard's statement and its verdict on a new connection.
[[nodiscard]] bool passesGuard(MYSQL* handle, const kl3plugin::SessionGuard& guard);

// An existing database (one with the table channels) must carry the mark
// ident "mysql5.5_ready" = "1" in korvalink3_metadata; else a level-0 line.
void checkDatabaseFormat(MYSQL* handle);

// Init's probe: reaches the server, retrying every 100 ms for up to
// waitUntilReady seconds, checks the database format and closes again.
[[nodiscard]] uint32_t connectWhenReady(const Settings& settings);

}  // namespace kl3maria
