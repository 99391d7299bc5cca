#pragma once
// Assembly of multi-row insert statements from the head, the row template and
// the offsets the host hands to kl3dbplugin_bulk_insert.
//
// A statement reads: the head up to the insertion point with the first row's
// values inserted, then the row template once per further row with that row's
// values inserted, then the tail (the head from the insertion point on).
// Template text and values are appended unchanged: SQL text is plain text
// here, backslashes included.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/kl3dbplugin.h"

namespace kl3plugin {

// A row text with the places its values go.
struct RowTemplate {
  std::string text;
  std::vector<size_t> positions;  // one per value, non-decreasing, within text
};

// Cuts text[0, end) at the n given offsets. The offsets must be non-decreasing
// and not above end (checked by BulkInsertBuilder::prepare).
RowTemplate splitTemplate(std::string_view text, size_t end, uint32_t n, const uint32_t* offsets);

// Appends the template with the values inserted at its positions.
void renderRow(const RowTemplate& row, const char* const* values, const int32_t* lengths, std::string& out);

class BulkInsertBuilder {
 public:
  // Sends one finished statement; returns 0 or a failure code, which stops
  // the insert.
  using Sender = std::function<uint32_t(const std::string& statement)>;

  // False (after a level-1 log line) when the offsets don't fit the texts.
  bool prepare(std::string_view head, std::string_view rowTemplate, uint32_t valueCount, const uint32_t* offsets);

  // Pulls every row from the source (quote flag set) and sends statements of
  // at most maxLength bytes (0: no limit); a single row longer than that is
  // still sent alone, so the database reports it. No row: nothing is sent.
  [[nodiscard]] uint32_t run(kl3dbplugin_row_source source, void* context, size_t maxLength, const Sender& send) const;

  // The steps of an insert that must be all or nothing on a connection that
  // commits each statement on its own: open a transaction (or a savepoint),
  // commit it, undo it.
  struct Transaction {
    std::function<uint32_t()> open;
    std::function<uint32_t()> commit;
    std::function<void()> undo;
  };
  // run() with one statement held back: a single statement is sent alone,
  // several are sent inside the transaction, which is undone when one fails.
  [[nodiscard]] uint32_t runAllOrNothing(kl3dbplugin_row_source source, void* context, size_t maxLength,
                                         const Sender& send, const Transaction& transaction) const;

 private:
  uint32_t m_valueCount = 0;
  RowTemplate m_firstRow;
  RowTemplate m_furtherRow;
  std::string m_tail;
};

}  // namespace kl3plugin
