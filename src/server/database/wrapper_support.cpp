/*
 * Gives the statement wrappers their common steps: the clock, the machine id, parameter
 * substitution and bulk rows. BulkRows gathers one row in m_values, moves it into the query's
 * result on append, and inserts it through run or in batches through stream.
 */
#include "server/database/wrapper_support.h"

#include <chrono>
#include <mutex>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"

namespace dbwrap {

namespace {
// A static inside the function is built on first use, so the slot exists whenever a caller reaches
// it.
std::function<uint64_t()>& clockSlot() {
  static std::function<uint64_t()> clock;
  return clock;
}
}  // namespace

uint64_t unixNow() {
  if (clockSlot()) return clockSlot()();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void setUnixClock(std::function<uint64_t()> clock) { clockSlot() = std::move(clock); }

std::string ownMachineId() {
  return MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::machine_id);
}

ResultCode runStatement(DatabaseQuery& query, bool logErrors) {
  query.applyParameters();
  // parametersApplied tells execute that the substitution was done just above.
  return query.execute({.parametersApplied = true, .logErrors = logErrors});
}

void queueStatement(DatabaseQuery& query, uint64_t owner) {
  query.applyParameters();
  g_customDatabase->queueAsync(query.sql(), owner);
}

// The columns are counted once here, so the query must be prepared before this object is made.
BulkRows::BulkRows(DatabaseQuery& query) : m_query(query), m_values(query.result().columnCount()) {}

void BulkRows::set(std::string_view field, std::string value) {
  m_values[static_cast<size_t>(m_query.result().columnIndex(field))] = std::move(value);
}

void BulkRows::append() {
  std::vector<const char*> pointers(m_values.size());
  std::vector<uint64_t> lengths(m_values.size());
  for (size_t i = 0; i < m_values.size(); ++i) {
    pointers[i] = m_values[i].data();
    lengths[i] = m_values[i].size();
  }
  m_query.result().appendRow(pointers.data(), lengths.data());
  // A field not set for the next row therefore goes out empty, not with the previous value.
  for (std::string& value : m_values) value.clear();
  ++m_count;
}

ResultCode BulkRows::run() {
  if (m_count == 0) return 0;
  return m_query.bulkInsert(m_query.result());
}

// The limit is checked between items: at 2047 rows an item of 5 still goes in whole, making 2052.
bool BulkRows::fillBatch(const std::function<bool()>& produce, bool& exhausted) {
  const uint64_t before = m_count;
  while (!exhausted && m_count - before < kStreamBatch) exhausted = !produce();
  return m_count != before;
}

ResultCode BulkRows::stream(const std::function<bool()>& produce) {
  bool exhausted = false;
  // The first batch is made before the insert starts, so without rows no statement runs.
  if (!fillBatch(produce, exhausted)) return 0;
  DatabaseQueryResult& rows = m_query.result();
  rows.setBulkRefill([this, &produce, &exhausted] { return fillBatch(produce, exhausted); });
  const ResultCode code = m_query.bulkInsert(rows);
  // The refill refers to locals of this call and must be removed before they end.
  rows.setBulkRefill(nullptr);
  return code;
}

}  // namespace dbwrap
