#pragma once
// Shared steps of the statement wrappers: running a statement or queueing
// it, collecting bulk rows by column name, and the wall clock the wrappers
// stamp rows with (replaceable so tests need not wait for time to pass).
//
// Threads: the clock is set before the wrappers run (start-up or a test) and
// only read afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "server/database/database_query.h"

namespace dbwrap {

// Seconds since 1970-01-01 UTC.
uint64_t unixNow();
// Replaces the clock; an empty function restores the system clock.
void setUnixClock(std::function<uint64_t()> clock);

// The own machine id (start parameter machine_id).
std::string ownMachineId();

// Substitutes the parameters and runs the query as a plain statement.
ResultCode runStatement(DatabaseQuery& query, bool logErrors = true);

// Substitutes the parameters and hands the text to the database worker,
// tagged with the owner; the result comes only to the log.
void queueStatement(DatabaseQuery& query, uint64_t owner);

// Rows of a prepared bulk insert, filled field by field.
class BulkRows {
 public:
  explicit BulkRows(DatabaseQuery& query);
  void set(std::string_view field, std::string value);
  // Appends the row and clears the fields for the next one.
  void append();
  uint64_t count() const { return m_count; }
  // Runs the insert when a row was appended; 0 otherwise.
  ResultCode run();

  // Runs the insert on rows made while it runs: `produce` appends the rows of
  // one more item (set + append, any number of rows) and returns false when
  // nothing is left. At most about kStreamBatch rows are held at a time, so
  // a large insert needs no more memory than one batch (and the plug-in's
  // statement). 0 without any row. The count covers every row streamed.
  static constexpr uint64_t kStreamBatch = 2048;
  ResultCode stream(const std::function<bool()>& produce);

 private:
  // Appends items until a batch is full or `produce` has nothing left; true
  // when a row was added.
  bool fillBatch(const std::function<bool()>& produce, bool& exhausted);

  DatabaseQuery& m_query;
  std::vector<std::string> m_values;
  uint64_t m_count = 0;
};

}  // namespace dbwrap
