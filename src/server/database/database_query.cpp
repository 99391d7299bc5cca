/*
 * Turns a named script into SQL text and runs it through CustomDatabase. setSQL loads the
 * statement and the setters collect values as ready SQL text. The plain and query runs substitute
 * them into m_sql just before the call, while prepareBulkInsert substitutes them into both
 * statement and repeat part, cuts out the repeat fields and records where they stood, which must
 * happen before bulkInsert. A refused script or value sticks in m_refused and makes later runs
 * fail without a database call.
 */
#include "server/database/database_query.h"

#include <algorithm>
#include <regex>

#include "common/ids/error_codes.h"
#include "log/log.h"

namespace {

constexpr std::string_view kChannel = "DatabaseQuery";

std::string quotesDoubled(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// An empty value passes, since the loop finds nothing to reject. The comma lets a list such as
// "id,name" through.
bool isIdentifierText(const std::string& value) {
  for (char c : value) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
    if (!allowed) return false;
  }
  return true;
}

// A bulk text with its plain parameters substituted and its repeat fields cut
// out: the offsets where the fields stood and, per field name, the numbers of
// its occurrences.
struct ExpandedBulkText {
  std::string text;
  std::vector<uint64_t> offsets;
  // For fields a, b, a in text order this holds a:{0,2} and b:{1}. The map's name order later
  // becomes the column order.
  std::map<std::string, std::vector<uint64_t>> fields;
  uint64_t insertPoint = 0;
};

bool expandBulkText(const std::string& input, const std::map<std::string, std::string>& parameters,
                    uint64_t insertPoint, ExpandedBulkText& out) {
  // "*" is outside the name's character class, so ":id*:" and ":id*0:" are not plain parameters
  // and stay in the text for repeatField, which captures "id" without the star.
  static const std::regex plainParameter(R"(\:([a-zA-Z0-9_-]*?)\:)", std::regex::ECMAScript);
  static const std::regex repeatField(R"(\:([a-zA-Z0-9_-]*?)\*0?\:)", std::regex::ECMAScript);

  // Plain parameters. Substituted values are kept apart so that a value is
  // never taken for a repeat field.
  struct Piece {
    std::string text;
    bool fromScript;
  };
  std::vector<Piece> pieces;
  uint64_t point = insertPoint;
  auto begin = std::sregex_iterator(input.begin(), input.end(), plainParameter);
  size_t copied = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const size_t at = static_cast<size_t>(it->position(0));
    const size_t length = static_cast<size_t>(it->length(0));
    // The whole match, colons included, is the key, as bind stores it. An unbound parameter ends
    // the expansion before anything is written to out.
    const auto bound = parameters.find(it->str(0));
    if (bound == parameters.end()) return false;
    pieces.push_back({input.substr(copied, at - copied), true});
    pieces.push_back({bound->second, false});
    // Keeps the insert point at the same place in the script: with the point at 20, an earlier
    // ":id:" replaced by "1234567" moves it by 7 - 4 to 23, and replaced by "7" back to 17.
    if (at < insertPoint) point = point + bound->second.size() - length;
    copied = at + length;
  }
  pieces.push_back({input.substr(copied), true});

  // Repeat fields, counted from 0 in text order.
  const uint64_t pointAfterParameters = point;
  uint64_t position = 0;  // in the text after the plain parameters
  uint64_t occurrence = 0;
  for (const Piece& piece : pieces) {
    if (!piece.fromScript) {
      out.text += piece.text;
      position += piece.text.size();
      continue;
    }
    size_t pieceCopied = 0;
    auto fields = std::sregex_iterator(piece.text.begin(), piece.text.end(), repeatField);
    for (auto it = fields; it != std::sregex_iterator(); ++it) {
      const size_t at = static_cast<size_t>(it->position(0));
      const size_t length = static_cast<size_t>(it->length(0));
      out.text.append(piece.text, pieceCopied, at - pieceCopied);
      // Offsets refer to the text with the earlier fields already cut out. "(:a*:,:b*:)" gives the
      // text "(,)" with offsets 1 and 2, and an insert point of 11 at its end becomes 3.
      out.offsets.push_back(out.text.size());
      out.fields[it->str(1)].push_back(occurrence++);
      if (position + at < pointAfterParameters) point -= length;
      pieceCopied = at + length;
    }
    out.text.append(piece.text, pieceCopied, std::string::npos);
    position += piece.text.size();
  }
  out.insertPoint = point;
  return true;
}

}  // namespace

namespace {

thread_local const std::string* t_runningScript = nullptr;

// Names the query's script while it runs; runs nest (a transaction opened
// inside a run).
class RunningScript {
 public:
  // Keeps the address, not a copy, so the name must outlive this object.
  explicit RunningScript(const std::string& name) : m_previous(t_runningScript) { t_runningScript = &name; }
  ~RunningScript() { t_runningScript = m_previous; }
  RunningScript(const RunningScript&) = delete;
  RunningScript& operator=(const RunningScript&) = delete;

 private:
  const std::string* m_previous;
};

}  // namespace

const std::string& runningScriptName() {
  static const std::string none;
  return t_runningScript != nullptr ? *t_runningScript : none;
}

namespace {
CustomDatabase& processDatabase() {
  KL3_ASSERT(g_customDatabase != nullptr, kChannel, "no database object");
  return *g_customDatabase;
}
}  // namespace

DatabaseQuery::DatabaseQuery() : DatabaseQuery(processDatabase()) {}

DatabaseQuery::DatabaseQuery(CustomDatabase& database) : m_database(database) {}

// Replaces the statement but keeps the bound values, so the setters may also run before it. A
// later successful load does not lift an earlier refusal.
bool DatabaseQuery::setSQL(const std::string& scriptName) {
  const std::optional<SQLScriptEntry> entry = m_database.scriptCache().getScript(scriptName);
  if (!entry) {
    m_refused = true;
    return false;
  }
  m_scriptName = scriptName;
  auto [statement, column] = splitReturningColumn(entry->text);
  m_sql = std::move(statement);
  m_returningColumn = std::move(column);
  m_repeatPart = entry->repeatPart;
  m_insertPoint = entry->insertPoint;
  return true;
}

void DatabaseQuery::bind(const std::string& name, std::string text) {
  m_parameters[":" + name + ":"] = std::move(text);
}

void DatabaseQuery::setString(const std::string& name, const std::string& value) {
  bind(name, "'" + quotesDoubled(value) + "'");
}

void DatabaseQuery::setRawString(const std::string& name, const std::string& value) {
  if (!isIdentifierText(value)) {
    logMessage("refused value for :" + name + ": (only letters, digits, '_' and ',' allowed)", LOG_ERROR, kChannel, 0);
    m_refused = true;
    return;
  }
  bind(name, value);
}

void DatabaseQuery::setInt(const std::string& name, int32_t value) { bind(name, std::to_string(value)); }

void DatabaseQuery::setUInt(const std::string& name, uint32_t value) { bind(name, std::to_string(value)); }

void DatabaseQuery::setUInt64(const std::string& name, uint64_t value) { bind(name, std::to_string(value)); }

bool DatabaseQuery::applyParameters() {
  if (m_refused) return false;
  // Tokens are taken from the right, so everything left of a token is the
  // same in the working copy and in m_sql, and a ":" inside a bound value is
  // never seen.
  std::string work = m_sql;
  while (true) {
    const size_t close = work.rfind(':');
    // A colon at position 0 has no partner to its left, and close - 1 would wrap round to npos and
    // find the same colon again.
    if (close == std::string::npos || close == 0) return true;
    const size_t open = work.rfind(':', close - 1);
    if (open == std::string::npos) return true;
    const size_t length = close - open + 1;
    const std::string token = work.substr(open, length);
    // In "a=:x:,b=:y:" the token at 8 goes first, cut from work and replaced in m_sql. Whatever
    // its value's length, ":x:" still starts at 2 in both strings.
    work.erase(open, length);
    const auto bound = m_parameters.find(token);
    // m_sql is then left partly substituted: the tokens to the right of this one have their values
    // already.
    if (bound == m_parameters.end()) {
      logMessage("invalid parameter found " + token, LOG_ERROR, kChannel, 0);
      return false;
    }
    m_sql.replace(open, length, bound->second);
  }
}

ResultCode DatabaseQuery::execute(const QueryExecuteOptions& options) {
  m_insertId = 0;
  m_affectedRows = 0;
  m_result.reset();
  if (m_refused) return ERROR_database_error;
  // A failed substitution is logged; the database then rejects the statement.
  if (!options.parametersApplied) applyParameters();
  const RunningScript running(m_scriptName);
  return m_database.db_exec(m_sql, m_returningColumn, m_affectedRows, m_insertId, options.logErrors);
}

ResultCode DatabaseQuery::bulkInsert(DatabaseQueryResult& rows) {
  if (m_refused) return ERROR_database_error;
  const RunningScript running(m_scriptName);
  return m_database.db_bulk_insert(m_sql, m_repeatPart, rows);
}

ResultCode DatabaseQuery::executeQuery() {
  m_insertId = 0;
  m_affectedRows = 0;
  m_result.reset();
  if (m_refused) return ERROR_database_error;
  applyParameters();
  const RunningScript running(m_scriptName);
  // Up to 13 calls with 12 waits of 5 s between them, so a database that stays busy costs at least
  // a minute. Rows from a failed try are dropped before the next.
  for (int retry = 0;; ++retry) {
    m_result.reset();
    const ResultCode code = m_database.db_open(m_sql, m_result, m_affectedRows, m_insertId);
    if (code != ERROR_database_reinvoke_command) return code;
    if (retry == 0)
      logMessage("database busy, waiting for finishing index tasks, may take some time!", LOG_INFO, kChannel, 0);
    if (retry == kMaxBusyRetries) {
      logMessage("database still busy after " + std::to_string(kMaxBusyRetries) + " retries, giving up", LOG_ERROR,
                 kChannel, 0);
      return code;
    }
    m_database.wait(kBusyWait);
  }
}

ResultCode DatabaseQuery::executeQueryEachRow(const DatabaseQueryResult::RowSink& onRow) {
  m_insertId = 0;
  m_affectedRows = 0;
  m_result.reset();
  if (m_refused) return ERROR_database_error;
  applyParameters();
  const RunningScript running(m_scriptName);
  bool delivered = false;
  const auto sink = [&](const DatabaseQueryResult& row) {
    delivered = true;
    onRow(row);
  };
  for (int retry = 0;; ++retry) {
    // reset() also clears the sink, so it has to be set again for each try. The reset after the
    // call removes it, as it refers to locals of this method. Once a row was delivered there is no
    // retry, since the caller would get the same rows twice.
    m_result.reset();
    m_result.setRowSink(sink);
    const ResultCode code = m_database.db_open(m_sql, m_result, m_affectedRows, m_insertId);
    m_result.reset();
    if (code != ERROR_database_reinvoke_command || delivered) return code;
    if (retry == kMaxBusyRetries) return code;
    m_database.wait(kBusyWait);
  }
}

ResultCode DatabaseQuery::prepareBulkInsert(const std::vector<std::string>& quotedFields) {
  if (m_refused) return ERROR_database_error;
  ExpandedBulkText statement;
  ExpandedBulkText repeat;
  if (!expandBulkText(m_sql, m_parameters, m_insertPoint, statement) ||
      !expandBulkText(m_repeatPart, m_parameters, m_repeatPart.size(), repeat))
    return ERROR_database_error;
  // Comparing occurrence numbers also checks the order: a, b gives a:{0}, b:{1}, while b, a gives
  // a:{1}, b:{0} and is rejected.
  if (statement.offsets.size() != repeat.offsets.size() || statement.fields != repeat.fields) {
    logMessage("rep fields / insert point size not same for sql and repeat part", LOG_ERROR, kChannel, 0);
    return ERROR_database_error;
  }

  // Layout: the insert point, then the statement's offsets, then the repeat part's. Two fields
  // make 5 entries.
  std::vector<uint64_t> offsets;
  offsets.reserve(1 + 2 * statement.offsets.size());
  offsets.push_back(statement.insertPoint);
  offsets.insert(offsets.end(), statement.offsets.begin(), statement.offsets.end());
  offsets.insert(offsets.end(), repeat.offsets.begin(), repeat.offsets.end());

  m_sql = std::move(statement.text);
  m_returningColumn.clear();
  m_repeatPart = std::move(repeat.text);

  std::vector<std::string> columns;
  std::vector<bool> quoted;
  // Maps each occurrence to its column. Columns stand in name order, once per name, not in text
  // order: for ":b*:" before ":a*:" the columns are a, b and this becomes {1,0}. Appended rows
  // must give their values in column order.
  std::vector<uint64_t> occurrenceColumns(statement.offsets.size(), 0);
  size_t quotedFound = 0;
  for (const auto& [name, occurrences] : statement.fields) {
    const bool isQuoted = std::find(quotedFields.begin(), quotedFields.end(), name) != quotedFields.end();
    if (isQuoted) ++quotedFound;
    for (uint64_t occurrence : occurrences) occurrenceColumns[occurrence] = columns.size();
    columns.push_back(name);
    quoted.push_back(isQuoted);
  }
  // The counts differ when a name is no repeat field or is listed twice.
  if (quotedFound != quotedFields.size()) logMessage("invalid amount of field names", LOG_CRITICAL, kChannel, 0);

  // Also drops stored rows, the row sink and the refill function, so rows and refill have to be
  // added after this method.
  m_result.reset();
  m_result.setColumns(columns);
  m_result.setBulkDescription(std::move(occurrenceColumns), std::move(offsets), std::move(quoted));
  return ERROR_ok;
}
