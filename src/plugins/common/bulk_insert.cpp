/*
 * Builds multi-row insert statements and hands them to a sender. prepare checks the offsets and
 * cuts the texts into two row templates and a tail; run then pulls rows from the source, renders
 * them and sends a statement whenever the next row would not fit. runAllOrNothing wraps run with a
 * sender that holds one statement back, so a transaction is opened only once a second statement
 * exists. prepare has to succeed before either is called.
 */
#include "plugins/common/bulk_insert.h"

#include "plugins/common/plugin_log.h"

namespace kl3plugin {
namespace {

constexpr uint32_t kDatabaseError = 1280;

// Equal offsets pass, and their values then land directly after one another. Order matters because
// splitTemplate subtracts each offset from the next in unsigned arithmetic.
bool offsetsFit(const uint32_t* offsets, uint32_t n, size_t end) {
  size_t previous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (offsets[i] < previous || offsets[i] > end) return false;
    previous = offsets[i];
  }
  return true;
}

}  // namespace

RowTemplate splitTemplate(std::string_view text, size_t end, uint32_t n, const uint32_t* offsets) {
  RowTemplate row;
  row.positions.reserve(n);
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    row.text.append(text.substr(at, offsets[i] - at));
    at = offsets[i];
    row.positions.push_back(row.text.size());
  }
  row.text.append(text.substr(at, end - at));
  return row;
}

// The text "(,)" with positions 1 and 2 and the values 7 and 9 becomes "(7,9)". A null or empty
// value adds nothing, not even a NULL keyword.
void renderRow(const RowTemplate& row, const char* const* values, const int32_t* lengths, std::string& out) {
  size_t at = 0;
  for (size_t i = 0; i < row.positions.size(); ++i) {
    out.append(row.text, at, row.positions[i] - at);
    at = row.positions[i];
    if (values[i] != nullptr && lengths[i] > 0) out.append(values[i], static_cast<size_t>(lengths[i]));
  }
  out.append(row.text, at, std::string::npos);
}

bool BulkInsertBuilder::prepare(std::string_view head, std::string_view rowTemplate, uint32_t valueCount,
                                const uint32_t* offsets) {
  // The array holds 1 + 2 * valueCount numbers: the insertion point, the offsets into the head,
  // then those into the row template. For two values these are indexes 0, 1 to 2 and 3 to 4.
  const uint32_t insertPoint = offsets[0];
  if (insertPoint > head.size() || !offsetsFit(offsets + 1, valueCount, insertPoint) ||
      !offsetsFit(offsets + 1 + valueCount, valueCount, rowTemplate.size())) {
    log(LOG_ERROR, "bulk insert: value offsets do not fit the statement");
    return false;
  }
  m_valueCount = valueCount;
  m_firstRow = splitTemplate(head, insertPoint, valueCount, offsets + 1);
  m_furtherRow = splitTemplate(rowTemplate, rowTemplate.size(), valueCount, offsets + 1 + valueCount);
  m_tail.assign(head.substr(insertPoint));
  return true;
}

uint32_t BulkInsertBuilder::run(kl3dbplugin_row_source source, void* context, size_t maxLength,
                                const Sender& send) const {
  std::vector<const char*> values(m_valueCount, nullptr);
  std::vector<int32_t> lengths(m_valueCount, 0);
  std::string statement;
  std::string row;
  bool hasRow = false;
  while (source(1, values.data(), lengths.data(), context) != 0) {
    for (int32_t length : lengths) {
      if (length < 0) {
        log(LOG_ERROR, "bulk insert: negative value length");
        return kDatabaseError;
      }
    }
    row.clear();
    if (hasRow) {
      renderRow(m_furtherRow, values.data(), lengths.data(), row);
      // The tail is counted in because it still has to follow. With a limit of 100, 80 bytes plus
      // a row of 15 and a tail of 5 just fit; one byte more starts a new statement.
      if (maxLength == 0 || statement.size() + row.size() + m_tail.size() <= maxLength) {
        statement += row;
        continue;
      }
      statement += m_tail;
      if (const uint32_t code = send(statement); code != 0) return code;
      statement.clear();
      row.clear();
    }
    // Reached by the very first row and by one that did not fit. The latter is rendered anew from
    // the same values, now behind the head, before the source is called again.
    renderRow(m_firstRow, values.data(), lengths.data(), statement);
    hasRow = true;
  }
  if (!hasRow) return 0;
  statement += m_tail;
  return send(statement);
}

uint32_t BulkInsertBuilder::runAllOrNothing(kl3dbplugin_row_source source, void* context, size_t maxLength,
                                            const Sender& send, const Transaction& transaction) const {
  std::string pending;
  bool opened = false;
  // Each call sends the statement before and keeps the new one, so an error in the first two
  // statements' rows surfaces before anything is sent.
  uint32_t code = run(source, context, maxLength, [&](const std::string& statement) -> uint32_t {
    if (!pending.empty()) {
      if (!opened) {
        if (const uint32_t begun = transaction.open(); begun != 0) return begun;
        opened = true;
      }
      if (const uint32_t sent = send(pending); sent != 0) return sent;
    }
    pending = statement;
    return 0;
  });
  // After an error the held statement is dropped unsent. Otherwise it is the last one, and with no
  // transaction open it is the only one.
  if (code == 0 && !pending.empty()) code = send(pending);
  if (!opened) return code;
  if (code == 0) code = transaction.commit();
  // Also reached when the commit itself fails; the caller gets the first failure code, as undo
  // returns none.
  if (code != 0) transaction.undo();
  return code;
}

}  // namespace kl3plugin
