#pragma once
// One SQLite connection of the plug-in (WAL journal, busy timeout).
//
// Threads: used by one caller at a time (the host's pool hands each index to
// one user at a time). Statement failures are not logged here: the reason is
// kept for lastError, which the host reads to complete its own error line.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/common/kl3dbplugin.h"
#include "plugins/sqlite3/sqlite_settings.h"

namespace kl3sqlite {

class Connection {
 public:
  // Null (after a level-1 log line) when the database can't be opened.
  static std::unique_ptr<Connection> open(const Settings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of the text. With a returning column the generated
  // value of that column is the insert id, else the last inserted row id.
  [[nodiscard]] uint32_t exec(const char* statement, const char* returningColumn, int32_t* affectedRows,
                              uint64_t* insertId);
  // Runs one statement and streams its result; 1285 while another connection
  // holds the lock past the busy timeout.
  [[nodiscard]] uint32_t query(const char* statement, kl3dbplugin_column_callback columns,
                               kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows);
  // All statements of one bulk insert run inside one savepoint: all rows or none.
  [[nodiscard]] uint32_t bulkInsert(const char* head, const char* rowTemplate, uint32_t valueCount,
                                    const uint32_t* offsets, kl3dbplugin_row_source source, void* context);
  bool tableExists(const char* table);
  const char* lastError() const { return m_lastError.c_str(); }

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  // Runs a statement without rows; false with the error kept.
  bool run(const std::string& statement);
  void keepError(int resultCode);

  sqlite3* m_db;
  std::string m_lastError;
};

}  // namespace kl3sqlite
