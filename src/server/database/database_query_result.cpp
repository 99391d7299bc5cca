/*
 * Keeps rows as text records and reads them through one cursor, for query results and bulk inserts
 * alike. Columns must be set before rows are appended, because storing and loading a row both go
 * by m_columnCount. Moving the cursor fills m_current with views into the current record, and the
 * getters and nextBulkRow read those views. A reader therefore rewinds before the first row and
 * checks eof() before reading.
 */
#include "server/database/database_query_result.h"

#include <cstring>
#include <limits>

#include "common/text/custom_string_helpers.h"
#include "common/text/number_conversions.h"
#include "log/log.h"

namespace {
constexpr std::string_view kChannel = "DatabaseQuery";
}  // namespace

void DatabaseQueryResult::reset() {
  m_columns.clear();
  m_columnCount = 0;
  m_storage.clear();
  m_current.clear();
  m_occurrenceColumns.clear();
  m_offsets.clear();
  m_quoted.clear();
  m_bulkBuffers.clear();
  m_bulkStarted = false;
  m_refill = nullptr;
  m_rowSink = nullptr;
}

void DatabaseQueryResult::setColumns(uint32_t count, const char* const* names) {
  KL3_ASSERT(count <= 64, kChannel, "");
  m_columns.clear();
  // A null name is filed as "". Of the names "id" and "ID" one entry remains, pointing to position
  // 1, while the column count is still 2.
  for (uint32_t i = 0; i < count; ++i)
    m_columns[toLowerString(names[i] != nullptr ? names[i] : "")] = static_cast<int32_t>(i);
  m_columnCount = count;
  m_current.assign(count, std::string_view());
}

void DatabaseQueryResult::setColumns(const std::vector<std::string>& names) {
  std::vector<const char*> pointers;
  pointers.reserve(names.size());
  for (const std::string& name : names) pointers.push_back(name.c_str());
  setColumns(static_cast<uint32_t>(names.size()), pointers.data());
}

void DatabaseQueryResult::appendRow(const char* const* values, const uint64_t* lengths) {
  // loadCurrent reads lengths back as 32-bit numbers, so a longer value could not be represented.
  for (size_t i = 0; i < m_columnCount; ++i) {
    const uint64_t* sizes = lengths;
    KL3_ASSERT(sizes[i] <= std::numeric_limits<unsigned int>::max(), kChannel, "");
  }
  // Drops the previous row, so the rewind below makes the new one current for the sink.
  if (m_rowSink) m_storage.empty();
  m_storage.append(values, lengths, m_columnCount);
  if (m_rowSink) {
    rewind();
    m_rowSink(*this);
  }
}

void DatabaseQueryResult::loadCurrent() {
  // At the end m_current is left as it was and does not describe a row.
  if (m_storage.eof()) return;
  const char* record = m_storage.current();
  // A record is one 4-byte length per column, then the values back to back. With "ab" and "c" the
  // data starts at 8, and the views are 2 bytes at 8 and 1 byte at 10.
  const char* data = record + 4 * m_columnCount;
  for (size_t i = 0; i < m_columnCount; ++i) {
    uint32_t length;
    std::memcpy(&length, record + 4 * i, sizeof length);
    m_current[i] = std::string_view(data, length);
    data += length;
  }
}

void DatabaseQueryResult::rewind() {
  m_storage.rewind();
  loadCurrent();
}

void DatabaseQueryResult::next() {
  KL3_ASSERT(!m_storage.eof(), kChannel, "");
  m_storage.advance(m_columnCount);
  loadCurrent();
}

int32_t DatabaseQueryResult::columnIndex(std::string_view name) const {
  const auto it = m_columns.find(toLowerString(name));
  if (it == m_columns.end())
    logMessage("unknown table field requested: " + std::string(name), LOG_CRITICAL, kChannel, 0);
  return it->second;
}

std::string_view DatabaseQueryResult::getString(int32_t column) const { return m_current[static_cast<size_t>(column)]; }

int32_t DatabaseQueryResult::getIntAt(int32_t column) const {
  std::error_code ignored;  // a failed conversion gives 0, the getter's answer
  return strings::to_int32(getString(column), ignored);
}

uint32_t DatabaseQueryResult::getUIntAt(int32_t column) const {
  std::error_code ignored;  // a failed conversion gives 0, the getter's answer
  return strings::to_uint32(getString(column), ignored);
}

uint64_t DatabaseQueryResult::getUInt64At(int32_t column) const {
  std::error_code ignored;  // a failed conversion gives 0, the getter's answer
  return strings::to_uint64(getString(column), ignored);
}

void DatabaseQueryResult::setBulkDescription(std::vector<uint64_t> occurrenceColumns, std::vector<uint64_t> offsets,
                                             std::vector<bool> quoted) {
  m_occurrenceColumns = std::move(occurrenceColumns);
  m_offsets = std::move(offsets);
  m_quoted = std::move(quoted);
  // One buffer per occurrence, not per column, so the pointers handed out for one row do not
  // overwrite each other.
  m_bulkBuffers.assign(m_occurrenceColumns.size(), std::string());
  m_bulkStarted = false;
}

// The first call rewinds, so rows appended earlier are fed from the start wherever the cursor
// stood. Both arrays need room for occurrenceCount() entries.
int32_t DatabaseQueryResult::nextBulkRow(bool quote, const char** values, int32_t* lengths) {
  if (!m_bulkStarted) {
    rewind();
    m_bulkStarted = true;
  } else {
    next();
  }
  if (m_storage.eof() && m_refill) {
    // The old batch goes before the new one is appended, and the rewind then loads its first row.
    // A refill that returns true without adding a row still ends the feed at the check below.
    m_storage.empty();
    if (!m_refill()) {
      m_refill = nullptr;
      return 0;
    }
    rewind();
  }
  if (m_storage.eof()) return 0;
  for (size_t i = 0; i < m_occurrenceColumns.size(); ++i) {
    const size_t column = static_cast<size_t>(m_occurrenceColumns[i]);
    const std::string_view value = m_current[column];
    if (quote && m_quoted[column]) {
      std::string& buffer = m_bulkBuffers[i];
      buffer.clear();
      // Enough for a value made up of quotes alone plus the enclosing pair. "it's" reserves 11
      // bytes and becomes 'it''s', 7 bytes long.
      buffer.reserve(2 * value.size() + 3);
      buffer.push_back('\'');
      for (char c : value) {
        buffer.push_back(c);
        if (c == '\'') buffer.push_back('\'');
      }
      buffer.push_back('\'');
      values[i] = buffer.data();
      lengths[i] = static_cast<int32_t>(buffer.size());
    } else {
      // Points straight into the stored record, where the next value may follow directly, so the
      // length marks the end.
      values[i] = value.data();
      lengths[i] = static_cast<int32_t>(value.size());
    }
  }
  return 1;
}
