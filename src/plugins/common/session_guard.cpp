/*
 * Turns the first row of the guard statement into a verdict on a new connection. judge looks up
 * its columns by name and logs the reason for a verdict other than Allowed, so a caller has to act
 * on the result but not report it. An answer that can't be read counts as Failed, not as Refused,
 * and so does not end the host.
 */
#include "plugins/common/session_guard.h"

#include <algorithm>
#include <cctype>

#include "plugins/common/plugin_log.h"

namespace kl3plugin {
namespace {

// The name must be given in lower case, since just the column names are folded. A missing column
// and an SQL NULL both give nullopt.
std::optional<std::string> valueOf(const std::vector<std::string>& columns,
                                   const std::vector<std::optional<std::string>>& row, const std::string& name) {
  for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    std::string column = columns[i];
    std::transform(column.begin(), column.end(), column.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (column == name) return row[i];
  }
  return std::nullopt;
}

}  // namespace

SessionGuard::Verdict SessionGuard::judge(
    const std::vector<std::string>& columns,
    const std::optional<std::vector<std::optional<std::string>>>& firstRow) const {
  if (!firstRow) {
    log(LOG_ERROR, "the instance lock of a new connection gave no row; the connection is not used");
    return Verdict::Failed;
  }
  const std::optional<std::string> held = valueOf(columns, *firstRow, "held");
  if (held && (*held == "1" || *held == "t" || *held == "true")) return Verdict::Allowed;
  // The values are compared exactly, so "T" or "yes" is neither answer and ends up here, as NULL
  // does.
  if (!held || (*held != "0" && *held != "f" && *held != "false")) {
    log(LOG_ERROR, "the instance lock of a new connection gave no answer in column held; the connection is not used");
    return Verdict::Failed;
  }
  const std::optional<std::string> holder = valueOf(columns, *firstRow, "holder");
  // The host ends at this line: it writes nothing more to a database that
  // another kl3server holds.
  log(LOG_CRITICAL, "the database is in use by another kl3server: " +
                        (holder && !holder->empty() ? *holder : std::string("holder unknown")) +
                        "; this server stops writing to it and ends");
  return Verdict::Refused;
}

}  // namespace kl3plugin
