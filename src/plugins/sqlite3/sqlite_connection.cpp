#include "plugins/sqlite3/sqlite_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/plugin_log.h"

namespace kl3sqlite {
namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kDatabaseError = 1280;
constexpr uint32_t kDatabaseBusy = 1285;
// Upper bound of one bulk statement, so memory per insert stays bounded even
// when the library allows far longer texts. The library compiles a statement
// into about twenty times its text: 128 KiB keep that near 3 MiB, and a
// larger text runs no faster.
constexpr size_t kMaxBulkStatement = 1 << 17;

bool isBusy(int resultCode) {
  const int primary = resultCode & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// Text with trailing blanks and semicolons removed, so a clause can follow.
std::string_view withoutTerminator(std::string_view text) {
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Whether the text is a plain ROLLBACK (not one to a savepoint).
bool isPlainRollback(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  text = withoutTerminator(text);
  constexpr std::string_view kWord = "rollback";
  if (text.size() != kWord.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kWord[i]) return false;
  return true;
}

// The database holds password and key hashes: a new file is made readable by
// the owner alone before the library opens it (the library gives its -wal and
// -shm files the mode of the database file). An existing file keeps its mode,
// and names the library treats specially (":memory:", "file:" URIs) are left
// to it.
void createPrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// "the database file <path> cannot be written: <reason>" for a database the
// library opened read-only.
std::string unwritableDatabaseText(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  const std::string path = name != nullptr ? name : "";
  std::string reason = "it was opened for reading only";
  if (!path.empty() && ::access(path.c_str(), W_OK) != 0) reason = std::generic_category().message(errno);
  return "the database file " + path + " cannot be written: " + reason +
         " (the server's account needs to write it and its folder)";
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const Settings& settings) {
  createPrivateFile(settings.database);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(settings.database.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    kl3plugin::log(LOG_ERROR, "unable to open database " + settings.database + ": " +
                                  (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // The library falls back to reading only when the file cannot be written;
  // every write would then fail while reads work. Refused here instead,
  // naming the file and why.
  if (sqlite3_db_readonly(db, "main") == 1) {
    kl3plugin::log(LOG_ERROR, unwritableDatabaseText(db));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, settings.busyTimeoutMs);
  std::unique_ptr<Connection> connection(new Connection(db));
  if (!connection->run("PRAGMA journal_mode=WAL")) {
    kl3plugin::log(LOG_ERROR,
                   "unable to use write-ahead logging on " + settings.database + ": " + connection->m_lastError);
    return nullptr;
  }
  return connection;
}

Connection::~Connection() { sqlite3_close_v2(m_db); }

void Connection::keepError(int resultCode) {
  const char* message = sqlite3_errmsg(m_db);
  m_lastError = message != nullptr ? message : sqlite3_errstr(resultCode);
}

bool Connection::run(const std::string& statement) {
  int32_t affected = 0;
  uint64_t insertId = 0;
  return exec(statement.c_str(), nullptr, &affected, &insertId) == kOk;
}

uint32_t Connection::exec(const char* statement, const char* returningColumn, int32_t* affectedRows,
                          uint64_t* insertId) {
  // Some failures (a full disk, a RAISE(ROLLBACK)) end the transaction by
  // themselves; rolling back what is already gone succeeds, as it does on
  // the other databases.
  if (isPlainRollback(statement) && sqlite3_get_autocommit(m_db) != 0) {
    *affectedRows = 0;
    *insertId = 0;
    return kOk;
  }
  std::string text = statement;
  const bool returning = returningColumn != nullptr && returningColumn[0] != '\0';
  if (returning) {
    text.resize(withoutTerminator(text).size());
    text.append(" RETURNING ").append(returningColumn);
  }
  const char* next = text.c_str();
  int32_t affected = 0;
  uint64_t generated = 0;
  while (next != nullptr && *next != '\0') {
    Statement stmt;
    int rc = sqlite3_prepare_v2(m_db, next, -1, &stmt.handle, &next);
    if (rc != SQLITE_OK) {
      keepError(rc);
      return kDatabaseError;
    }
    if (stmt.handle == nullptr) break;  // only blanks or comments left
    bool firstRow = true;
    while ((rc = sqlite3_step(stmt.handle)) == SQLITE_ROW) {
      if (returning && firstRow) generated = static_cast<uint64_t>(sqlite3_column_int64(stmt.handle, 0));
      firstRow = false;
    }
    if (rc != SQLITE_DONE) {
      keepError(rc);
      return kDatabaseError;
    }
    affected = sqlite3_stmt_readonly(stmt.handle) ? 0 : sqlite3_changes(m_db);
    if (!returning) generated = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
  }
  *affectedRows = affected;
  *insertId = generated;
  return kOk;
}

uint32_t Connection::query(const char* statement, kl3dbplugin_column_callback columns, kl3dbplugin_row_callback rows,
                           void* context, int32_t* affectedRows) {
  Statement stmt;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(m_db, statement, -1, &stmt.handle, &tail);
  if (rc != SQLITE_OK) {
    keepError(rc);
    return isBusy(rc) ? kDatabaseBusy : kDatabaseError;
  }
  if (stmt.handle == nullptr) {
    m_lastError = "empty statement";
    return kDatabaseError;
  }
  {
    Statement rest;
    const char* ignored = nullptr;
    if (sqlite3_prepare_v2(m_db, tail, -1, &rest.handle, &ignored) != SQLITE_OK || rest.handle != nullptr) {
      m_lastError = "one statement expected";
      return kDatabaseError;
    }
  }
  const int count = sqlite3_column_count(stmt.handle);
  std::vector<const char*> names(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names[static_cast<size_t>(i)] = sqlite3_column_name(stmt.handle, i);
  columns(static_cast<uint32_t>(count), names.data(), context);
  std::vector<const char*> values(static_cast<size_t>(count));
  std::vector<uint64_t> lengths(static_cast<size_t>(count));
  while ((rc = sqlite3_step(stmt.handle)) == SQLITE_ROW) {
    for (int i = 0; i < count; ++i) {
      const size_t at = static_cast<size_t>(i);
      if (sqlite3_column_type(stmt.handle, i) == SQLITE_NULL) {
        values[at] = nullptr;
        lengths[at] = 0;
        continue;
      }
      values[at] = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle, i));
      lengths[at] = static_cast<uint64_t>(sqlite3_column_bytes(stmt.handle, i));
    }
    rows(values.data(), lengths.data(), context);
  }
  if (rc != SQLITE_DONE) {
    keepError(rc);
    return isBusy(rc) ? kDatabaseBusy : kDatabaseError;
  }
  *affectedRows = sqlite3_stmt_readonly(stmt.handle) ? 0 : sqlite3_changes(m_db);
  return kOk;
}

uint32_t Connection::bulkInsert(const char* head, const char* rowTemplate, uint32_t valueCount, const uint32_t* offsets,
                                kl3dbplugin_row_source source, void* context) {
  kl3plugin::BulkInsertBuilder builder;
  if (!builder.prepare(head, rowTemplate, valueCount, offsets)) {
    m_lastError = "bulk insert offsets do not fit the statement";
    return kDatabaseError;
  }
  const int limit = sqlite3_limit(m_db, SQLITE_LIMIT_SQL_LENGTH, -1);
  const size_t maxLength = std::min(kMaxBulkStatement, static_cast<size_t>(limit > 0 ? limit : 1));
  bool opened = false;
  const uint32_t code = builder.run(source, context, maxLength, [&](const std::string& statement) {
    if (!opened) {
      if (!run("SAVEPOINT kl3_bulk_insert")) return kDatabaseError;
      opened = true;
    }
    return run(statement) ? kOk : kDatabaseError;
  });
  if (!opened) return code;
  if (code != kOk) {
    const std::string reason = m_lastError;
    run("ROLLBACK TO kl3_bulk_insert");
    run("RELEASE kl3_bulk_insert");
    m_lastError = reason;
    return code;
  }
  if (!run("RELEASE kl3_bulk_insert")) {
    const std::string reason = m_lastError;
    run("ROLLBACK TO kl3_bulk_insert");
    run("RELEASE kl3_bulk_insert");
    m_lastError = reason;
    return kDatabaseError;
  }
  return kOk;
}

bool Connection::tableExists(const char* table) {
  Statement stmt;
  int rc = sqlite3_prepare_v2(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &stmt.handle,
                              nullptr);
  if (rc != SQLITE_OK) {
    keepError(rc);
    return false;
  }
  sqlite3_bind_text(stmt.handle, 1, table, -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(stmt.handle);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) keepError(rc);
  return rc == SQLITE_ROW;
}

}  // namespace kl3sqlite
