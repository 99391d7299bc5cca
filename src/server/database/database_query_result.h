#pragma once
// What a statement returned: named text columns and rows in a RowStorage,
// walked with a cursor. The same object is the row buffer of a multi-row
// insert: DatabaseQuery::prepareBulkInsert describes the insert in it, the
// caller appends rows, and the plug-in pulls them out through nextBulkRow.
//
// Threads: none; a result belongs to the thread of its query, and the plug-in
// callbacks run in that thread inside the database call.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/row_storage.h"

class DatabaseQueryResult {
 public:
  static constexpr size_t kMaxColumns = 64;

  void reset();

  // Column names are matched without regard to ASCII case; a name given
  // twice keeps the later position. More than 64 columns is a fatal fault.
  void setColumns(uint32_t count, const char* const* names);
  void setColumns(const std::vector<std::string>& names);
  size_t columnCount() const { return m_columnCount; }

  // One value per column; a null value is stored as an empty one.
  void appendRow(const char* const* values, const uint64_t* lengths);

  // Rows handed on as they arrive instead of kept: each appended row is the
  // current row while `sink` runs, then dropped. Set before the statement
  // runs (DatabaseQuery::executeQueryEachRow); reset() clears it.
  using RowSink = std::function<void(const DatabaseQueryResult&)>;
  void setRowSink(RowSink sink) { m_rowSink = std::move(sink); }

  void rewind();
  bool eof() const { return m_storage.eof(); }
  // Moving past the end is a fatal fault.
  void next();
  uint64_t rowCount() const { return m_storage.rowCount(); }

  // Position of a column; an unknown name is fatal ("unknown table field
  // requested: <name>").
  int32_t columnIndex(std::string_view name) const;

  // Values of the current row. Numbers are strict decimal; an empty or
  // malformed text gives 0. Positions are not range-checked.
  int32_t getIntAt(int32_t column) const;
  uint32_t getUIntAt(int32_t column) const;
  uint64_t getUInt64At(int32_t column) const;
  int32_t getInt(std::string_view name) const { return getIntAt(columnIndex(name)); }
  uint32_t getUInt(std::string_view name) const { return getUIntAt(columnIndex(name)); }
  uint64_t getUInt64(std::string_view name) const { return getUInt64At(columnIndex(name)); }
  // The stored bytes unchanged, valid until the cursor moves or the result is
  // reset.
  std::string_view getString(int32_t column) const;

  // Bulk insert description (set by DatabaseQuery::prepareBulkInsert).
  void setBulkDescription(std::vector<uint64_t> occurrenceColumns, std::vector<uint64_t> offsets,
                          std::vector<bool> quoted);
  const std::vector<uint64_t>& bulkOffsets() const { return m_offsets; }
  size_t occurrenceCount() const { return m_occurrenceColumns.size(); }

  // Hands out the next row, one value per occurrence; with the quote flag set
  // the quoted columns come as SQL text literals ("'" + value with every "'"
  // doubled + "'"). Returns 1 for a row, 0 at the end; the texts stay valid
  // until the next call. Calling it again after the end is a fatal fault.
  int32_t nextBulkRow(bool quote, const char** values, int32_t* lengths);

  // Rows made while the insert runs: once the stored rows are handed out,
  // they are dropped and `refill` is asked to append the next batch; it
  // returns false when it has appended none (the end). Only one batch is
  // held at a time. An empty function ends the feed.
  void setBulkRefill(std::function<bool()> refill) { m_refill = std::move(refill); }

  const RowStorage& storage() const { return m_storage; }

 private:
  void loadCurrent();

  std::map<std::string, int32_t> m_columns;
  size_t m_columnCount = 0;
  RowStorage m_storage;
  std::vector<std::string_view> m_current;
  std::vector<uint64_t> m_occurrenceColumns;
  std::vector<uint64_t> m_offsets;
  std::vector<bool> m_quoted;
  std::vector<std::string> m_bulkBuffers;
  bool m_bulkStarted = false;
  std::function<bool()> m_refill;
  RowSink m_rowSink;
};
