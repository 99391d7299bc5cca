#pragma once
// One statement on the database: the SQL comes from a script file by name,
// parameters are bound by name as text and substituted into it, then it runs
// as a plain statement (execute), as a query whose rows land in result()
// (executeQuery), or as a multi-row insert (prepareBulkInsert, rows appended
// to result(), then CustomDatabase::db_bulk_insert).
//
// Values are bound as SQL text: setString quotes and doubles "'"; setRawString
// places an identifier (table or column name) and accepts only letters,
// digits, "_" and ","; anything else is refused, and the query then gives ERROR_database_error
// without reaching the database.
//
// Threads: none inside; a query belongs to the thread that built it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "server/database/custom_database.h"
#include "server/database/database_query_result.h"

// How DatabaseQuery::execute runs a statement.
struct QueryExecuteOptions {
  bool parametersApplied = false;  // applyParameters ran already
  bool logErrors = true;           // a failed statement is logged by the database layer
};

// The name of the script whose statement this thread runs at the moment
// ("" when none), for the database's error lines: set by DatabaseQuery for
// the length of each run.
const std::string& runningScriptName();

class DatabaseQuery {
 public:
  // A busy database (ERROR_database_reinvoke_command) is asked again after this wait...
  static constexpr std::chrono::milliseconds kBusyWait{5000};
  // ...at most this many times; then the query gives ERROR_database_reinvoke_command.
  static constexpr int kMaxBusyRetries = 12;

  // On the process-wide database object.
  DatabaseQuery();
  explicit DatabaseQuery(CustomDatabase& database);

  // Takes the script from the cache; false when it can't be loaded (after the
  // start only; during the start that ends the process).
  bool setSQL(const std::string& scriptName);

  void setString(const std::string& name, const std::string& value);
  void setRawString(const std::string& name, const std::string& value);
  void setInt(const std::string& name, int32_t value);
  void setUInt(const std::string& name, uint32_t value);
  void setUInt64(const std::string& name, uint64_t value);

  // Substitutes every ":name:" of the statement, right to left; false (after
  // an ERROR line) at the first unbound one, or when the query was refused.
  bool applyParameters();

  ResultCode execute(const QueryExecuteOptions& options = {});
  // The prepared bulk insert (prepareBulkInsert) with the rows in `rows`.
  ResultCode bulkInsert(DatabaseQueryResult& rows);
  ResultCode executeQuery();
  // executeQuery with each row handed to `onRow` as it arrives and not kept
  // (result() holds none afterwards): a large result needs no more memory
  // than one row. A busy database is waited for only while no row came.
  ResultCode executeQueryEachRow(const DatabaseQueryResult::RowSink& onRow);
  // Substitutes the plain parameters and describes the insert in result():
  // one column per repeat field, quoted as SQL text when named in
  // quotedFields. ERROR_database_error when a parameter is unbound or the repeat part does not
  // hold the statement's repeat fields in the same order.
  ResultCode prepareBulkInsert(const std::vector<std::string>& quotedFields);

  DatabaseQueryResult& result() { return m_result; }
  int32_t affectedRows() const { return m_affectedRows; }
  uint64_t insertId() const { return m_insertId; }
  const std::string& sql() const { return m_sql; }
  const std::string& repeatPart() const { return m_repeatPart; }
  const std::string& returningColumn() const { return m_returningColumn; }
  const std::string& scriptName() const { return m_scriptName; }

 private:
  void bind(const std::string& name, std::string text);

  DatabaseQueryResult m_result;
  std::map<std::string, std::string> m_parameters;
  std::string m_sql;
  std::string m_returningColumn;
  CustomDatabase& m_database;
  int32_t m_affectedRows = 0;
  uint64_t m_insertId = 0;
  std::string m_scriptName;
  std::string m_repeatPart;
  uint64_t m_insertPoint = 0;
  // Set when the script could not be loaded or a value was refused.
  bool m_refused = false;
};
