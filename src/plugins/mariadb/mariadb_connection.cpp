/*
 * Opens MariaDB sessions, streams query results through the plug-in callbacks and checks a session
 * before it is used. connectWhenReady retries openConnection, runs the format check on the session
 * it gets and closes it again, so it proves the server reachable but hands no connection on.
 * queryRows sends a statement and streamRows reads its result; the guard and format checks go
 * through both, with small callbacks that collect what they need through the context pointer.
 */
#include "plugins/mariadb/mariadb_connection.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "plugins/common/plugin_log.h"
#include "plugins/common/retry_schedule.h"

namespace kl3maria {
namespace {

// Appends NO_BACKSLASH_ESCAPES to whatever sql_mode the server gives a session.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'NO_BACKSLASH_ESCAPES')";
// The client's own read and write limit stays above the statement time-out:
// it ends only the waits no watch covers (the connect's handshake).
constexpr unsigned int kClientTimeoutMarginSeconds = 5;

constexpr unsigned int kServerGone = 2006;       // CR_SERVER_GONE_ERROR
constexpr unsigned int kServerLost = 2013;       // CR_SERVER_LOST
constexpr unsigned int kServerLostLater = 2055;  // CR_SERVER_LOST_EXTENDED
constexpr unsigned int kConnectionKilled = 1927;
constexpr unsigned int kInteractionTimeout = 4031;

// Frees the result on each return path. For a streamed result this also reads off the rows left
// over, without which the handle could not take its next statement.
struct ResultFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

void ignoreColumns(uint32_t, const char* const*, void*) {}
void ignoreRow(const char* const*, const uint64_t*, void*) {}
// The context must be a std::string. Each row overwrites it, so the last row wins, and NULL leaves
// it empty.
void keepFirstValue(const char* const* values, const uint64_t* lengths, void* context) {
  auto* kept = static_cast<std::string*>(context);
  if (values[0] != nullptr) kept->assign(values[0], lengths[0]);
  else kept->clear();
}

}  // namespace

// On failure the handle may still be set: the caller reads mysql_error from it and must then close
// it. It is null when mysql_init itself failed.
uint32_t openConnection(const Settings& settings, MYSQL*& handle) {
  handle = mysql_init(nullptr);
  if (handle == nullptr) {
    kl3plugin::log(LOG_ERROR, "mysql_init() failed: not enough memory");
    return kDatabaseError;
  }
  const my_bool reconnect = 0;
  // A silent reconnect would bring a new session in which the guard statement has not run and an
  // open transaction is gone.
  mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(handle, MYSQL_INIT_COMMAND, kInitCommand);
  if (const unsigned int limit = settings.statementTimeoutSeconds; limit != 0) {
    const std::string serverLimit = "SET SESSION max_statement_time = " + std::to_string(limit);
    // Init commands add up, so this one runs after kInitCommand instead of replacing it.
    mysql_options(handle, MYSQL_INIT_COMMAND, serverLimit.c_str());
    const unsigned int clientLimit = limit + kClientTimeoutMarginSeconds;
    // With a limit of 30, the server ends a statement after 30 seconds, connecting may take 30,
    // and the client's reads and writes get 35.
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &clientLimit);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &clientLimit);
  }
  // The client library uses a socket only for a local host name.
  const bool viaSocket = !settings.socket.empty();
  const char* host = viaSocket ? "localhost" : settings.host.c_str();
  if (mysql_real_connect(handle, host, settings.username.c_str(), settings.password.c_str(), settings.database.c_str(),
                         settings.port, viaSocket ? settings.socket.c_str() : nullptr, 0) == nullptr)
    return kDatabaseError;
  return 0;
}

// True for errors that mean the session itself is gone. An ordinary SQL error, such as a syntax
// error, gives false, as the connection can still be used after it.
bool isLostConnection(unsigned int error) {
  return error == kServerGone || error == kServerLost || error == kServerLostLater || error == kConnectionKilled ||
         error == kInteractionTimeout;
}

// The text goes into log lines, so the password must stay out of it.
std::string connectionTarget(const Settings& settings) {
  const std::string where = settings.socket.empty() ? "server " + settings.host + ":" + std::to_string(settings.port)
                                                    : "socket " + settings.socket;
  return where + " (user " + settings.username + ", database " + settings.database + ")";
}

// 0 means that the limit could not be read. Text that is not a number becomes 0 in strtoull and so
// takes the same path as a value below 4096.
uint64_t readMaxAllowedPacket(MYSQL* handle) {
  if (mysql_query(handle, "SELECT @@global.max_allowed_packet") != 0) return 0;
  const ResultPtr result(mysql_store_result(handle));
  if (!result) return 0;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  const unsigned long* lengths = mysql_fetch_lengths(result.get());
  if (row == nullptr || lengths == nullptr || row[0] == nullptr) return 0;
  const uint64_t limit = std::strtoull(std::string(row[0], lengths[0]).c_str(), nullptr, 10);
  if (limit < 4096) {
    kl3plugin::log(LOG_ERROR, "Could not read global.max_allowed_packet, or its smaller than 4096");
    return 0;
  }
  return limit;
}

uint32_t queryRows(MYSQL* handle, const std::string& statement, kl3dbplugin_column_callback columns,
                   kl3dbplugin_row_callback rows, void* context) {
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0) return kDatabaseError;
  return streamRows(handle, columns, rows, context);
}

// Needs a statement already sent on the handle. Rows are fetched one by one instead of being
// stored, so a large result takes little memory, but the handle can't run another statement until
// this returns; the callbacks must not use it.
uint32_t streamRows(MYSQL* handle, kl3dbplugin_column_callback columns, kl3dbplugin_row_callback rows, void* context) {
  const ResultPtr result(mysql_use_result(handle));
  // Also null for a statement without a result set, such as an UPDATE, which therefore counts as
  // failed here.
  if (!result) return kDatabaseError;
  const unsigned int count = mysql_num_fields(result.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  std::vector<const char*> names(count);
  for (unsigned int i = 0; i < count; ++i) names[i] = fields[i].name;
  // Runs for an empty result too, so the names arrive even when no row follows.
  columns(count, names.data(), context);
  std::vector<uint64_t> widened(count);
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    if (lengths == nullptr) return kDatabaseError;
    // unsigned long is 32 bits wide on some platforms while the callback takes uint64_t, so the
    // lengths are copied one by one, not cast as an array.
    for (unsigned int i = 0; i < count; ++i) widened[i] = row[i] != nullptr ? lengths[i] : 0;
    // The values point into the library's row buffer, which the next fetch replaces; a callback
    // that keeps them must copy.
    rows(row, widened.data(), context);
  }
  // A streamed result can still fail half-way (connection lost, timeout).
  return mysql_errno(handle) == 0 ? 0 : kDatabaseError;
}

namespace {
// Holds copies, since the callback's pointers end with the callback. An empty firstRow means no
// row came; an empty value inside it means NULL.
struct GuardAnswer {
  std::vector<std::string> columns;
  std::optional<std::vector<std::optional<std::string>>> firstRow;
};
void keepGuardColumns(uint32_t count, const char* const* names, void* context) {
  auto* answer = static_cast<GuardAnswer*>(context);
  for (uint32_t i = 0; i < count; ++i) answer->columns.emplace_back(names[i] != nullptr ? names[i] : "");
}
// Takes its column count from the stored names, so keepGuardColumns must have run first. Rows
// after the first are read but dropped.
void keepGuardRow(const char* const* values, const uint64_t* lengths, void* context) {
  auto* answer = static_cast<GuardAnswer*>(context);
  if (answer->firstRow) return;
  answer->firstRow.emplace();
  for (size_t i = 0; i < answer->columns.size(); ++i)
    answer->firstRow->push_back(values[i] != nullptr ? std::optional<std::string>(std::string(values[i], lengths[i]))
                                                     : std::nullopt);
}
}  // namespace

// Meant for a connection just opened, before its first other statement. On false the handle is
// still open and closing it is left to the caller.
bool passesGuard(MYSQL* handle, const kl3plugin::SessionGuard& guard) {
  if (!guard.active()) return true;
  GuardAnswer answer;
  if (queryRows(handle, guard.statement(), keepGuardColumns, keepGuardRow, &answer) != 0) {
    kl3plugin::log(LOG_ERROR,
                   std::string("the instance lock of a new connection failed, the connection is not used: ") +
                       mysql_error(handle));
    return false;
  }
  return guard.judge(answer.columns, answer.firstRow) == kl3plugin::SessionGuard::Verdict::Allowed;
}

// A failing first query counts as a new database, while an empty channels table still counts as an
// existing one, because queryRows gives 0 without rows. A missing metadata row leaves the mark
// empty and leads to the level-0 line, just as a failed second query does.
void checkDatabaseFormat(MYSQL* handle) {
  if (queryRows(handle, "SELECT channel_id FROM channels limit 1;", ignoreColumns, ignoreRow, nullptr) != 0)
    return;  // a new database: nothing to convert
  std::string mark;
  if (queryRows(handle, "SELECT value FROM korvalink3_metadata WHERE ident='mysql5.5_ready';", ignoreColumns,
                keepFirstValue, &mark) == 0 &&
      mark == "1")
    return;
  kl3plugin::log(LOG_CRITICAL,
                 "This database does not seem to be prepared for the new mariadb format. Please "
                 "read the file on updating the database in doc/update_mysql_to_mariadb.txt");
}

uint32_t connectWhenReady(const Settings& settings) {
  std::string lastError;
  // Tries are due every 100 ms. A waitUntilReady of 2 gives a budget of 2,000,000,000 ns, so the
  // first failure at or after 2 seconds ends the loop. The value is widened before the
  // multiplication, since 5 seconds in nanoseconds no longer fit 32 bits.
  const bool reached = kl3plugin::retryEvery(kl3plugin::steadyRetryClock(), 100'000'000,
                                             int64_t{settings.waitUntilReady} * 1'000'000'000, [&] {
                                               MYSQL* handle = nullptr;
                                               const bool connected = openConnection(settings, handle) == 0;
                                               if (connected) checkDatabaseFormat(handle);
                                               else lastError = handle != nullptr ? mysql_error(handle) : "";
                                               // The error text belongs to the handle, so it is
                                               // copied to lastError before this close. Closing in
                                               // each round keeps handles of failed tries from
                                               // piling up.
                                               if (handle != nullptr) mysql_close(handle);
                                               return connected;
                                             });
  if (reached) return 0;
  kl3plugin::log(LOG_ERROR, "Could not connect to mariadb " + connectionTarget(settings) + ": " + lastError);
  return kDatabaseError;
}

}  // namespace kl3maria
