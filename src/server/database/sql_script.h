#pragma once
// SQL script files and the script cache. The server holds no SQL of its own:
// every statement comes from a script file named like "client_insert_bulk.sql".
//
// File format: lines end at LF (a CR before it is dropped); a line with "--"
// starting at position 0, 1 or 2 is a comment and dropped whole; the other
// lines are joined with nothing between them. Parameters are ":name:"; a bulk
// script holds its repeat part in "[[[" ... "]]]" and its repeat fields as
// ":name*:"; a script may end in "-> column;" to name the generated column an
// insert returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "thread/mutex.h"

// One prepared script.
struct SQLScriptEntry {
  // The script without its repeat part; in a bulk script the repeat fields of
  // the first row carry a "0" (":name*0:").
  std::string text;
  // One blank followed by the text inside "[[[" and "]]]"; empty otherwise.
  std::string repeatPart;
  // Offset in text where the repeat part stood; 0 for other scripts.
  uint64_t insertPoint = 0;

  bool operator==(const SQLScriptEntry&) const = default;
};

// Statement and returning column of a script text: the text before the first
// "->", and the text after it less one trailing ";". No "->": (text, "").
std::pair<std::string, std::string> splitReturningColumn(std::string_view text);

// Cuts the first "[[[...]]]" out of a joined script text.
SQLScriptEntry prepareSQLScript(const std::string& text);

// Directory that holds the creation scripts: dbsqlpath and dbsqlcreatepath,
// each without its trailing slashes, joined by "/" and ended by "/".
std::string composeCreateScriptPath(std::string_view sqlPath, std::string_view sqlCreatePath);

class SQLScriptCache {
 public:
  SQLScriptCache(std::string sqlCreatePath, std::string sqlPath);

  // The prepared script, read from disk on first use. A missing file during
  // the start is fatal (CRITICAL "setSQLfromFile( file:<name>) failed");
  // after the start it is an ERROR and gives nothing.
  std::optional<SQLScriptEntry> getScript(const std::string& name);

  // Drops every entry. The start calls it once when it is done; from then on
  // a missing script no longer ends the process.
  void clear();

  const std::string& sqlCreatePath() const { return m_sqlCreatePath; }
  const std::string& sqlPath() const { return m_sqlPath; }

 private:
  friend std::optional<std::string> setSQLfromFile(SQLScriptCache& cache, const std::string& name);

  const std::string m_sqlCreatePath;
  const std::string m_sqlPath;
  // Guards the three members below; never held while a file is read.
  Mutex m_mutex;
  bool m_startFinished GUARDED_BY(m_mutex) = false;
  std::unordered_map<std::string, size_t> m_index GUARDED_BY(m_mutex);
  std::vector<SQLScriptEntry> m_entries GUARDED_BY(m_mutex);
};

// The joined text of a script: first looked for in the creation directory,
// then in dbsqlpath (the name appended to it as it is). Nothing when neither
// opens (logged as getScript describes).
std::optional<std::string> setSQLfromFile(SQLScriptCache& cache, const std::string& name);
