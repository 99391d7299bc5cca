/*
 * Finds script files, turns them into prepared entries and keeps those in memory. A lookup goes
 * from the cache to setSQLfromFile, which joins the lines, then to prepareSQLScript, which cuts
 * out the repeat part, and back into the cache. The mutex is released while a file is read, so two
 * threads may load the same script at once. Calling clear marks the end of the start and thereby
 * lowers the severity of a missing file.
 */
#include "server/database/sql_script.h"

#include <fstream>
#include <regex>

#include "common/absolute_path_text.h"
#include "log/log.h"
#include "thread/mutex.h"

namespace {

constexpr std::string_view kChannel = "DatabaseQuery";

// Returns a shortened view of the caller's text, so that text must outlive it; a path of slashes
// alone becomes empty.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// "A->id;" gives "A" and "id". Blanks around the arrow are kept on both sides.
std::pair<std::string, std::string> splitReturningColumn(std::string_view text) {
  const size_t arrow = text.find("->");
  if (arrow == std::string_view::npos) return {std::string(text), std::string()};
  std::string_view column = text.substr(arrow + 2);
  if (!column.empty() && column.back() == ';') column.remove_suffix(1);
  return {std::string(text.substr(0, arrow)), std::string(column)};
}

// "S :a*:[[[,:a*:]]];" becomes the text "S :a*0:;" with insertPoint 7 and the repeat part "
// ,:a*:". The repeat part keeps its fields unnumbered.
SQLScriptEntry prepareSQLScript(const std::string& text) {
  static const std::regex repeatPart(R"(\[\[\[(.*?)\]\]\])", std::regex::ECMAScript);
  static const std::regex repeatField(R"(\:([^\:]*?\*)\:)", std::regex::ECMAScript);
  SQLScriptEntry entry;
  std::smatch match;
  if (!std::regex_search(text, match, repeatPart)) {
    entry.text = text;
    return entry;
  }
  // ":name*:" becomes ":name*0:" ("$01" is group 1; the "0" after it is text).
  entry.text = std::regex_replace(match.prefix().str(), repeatField, ":$010:");
  // Measured after the replacement, since each added "0" shifts the offset.
  entry.insertPoint = entry.text.size();
  entry.text += std::regex_replace(match.suffix().str(), repeatField, ":$010:");
  entry.repeatPart = " " + match[1].str();
  return entry;
}

// "sql/" and "new//" give "sql/new/"; an empty sqlPath gives a path that starts at the root.
std::string composeCreateScriptPath(std::string_view sqlPath, std::string_view sqlCreatePath) {
  std::string path(withoutTrailingSlashes(sqlPath));
  path += '/';
  path += withoutTrailingSlashes(sqlCreatePath);
  path += '/';
  return path;
}

SQLScriptCache::SQLScriptCache(std::string sqlCreatePath, std::string sqlPath)
    : m_sqlCreatePath(std::move(sqlCreatePath)), m_sqlPath(std::move(sqlPath)) {}

std::optional<std::string> setSQLfromFile(SQLScriptCache& cache, const std::string& name) {
  std::ifstream in(cache.m_sqlCreatePath + name, std::ios::binary);
  // Folder and name are joined without a separator, so both folder settings must end in one.
  if (!in.is_open()) in.open(cache.m_sqlPath + name, std::ios::binary);
  if (!in.is_open()) {
    bool fatal;
    {
      LockGuard lock(cache.m_mutex);
      fatal = !cache.m_startFinished;
    }
    std::string text = "setSQLfromFile( file:" + name + ") failed";
    // The start ends here: say where the file was looked for, and which
    // setting names those folders.
    if (fatal)
      text += ": not found in \"" + absolutePathText(cache.m_sqlCreatePath) + "\" nor in \"" +
              absolutePathText(cache.m_sqlPath) + "\" (start parameters dbsqlpath, dbsqlcreatepath)";
    logMessage(text, fatal ? LOG_CRITICAL : LOG_ERROR, kChannel, 0);
    return std::nullopt;
  }
  std::string joined;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t comment = line.find("--");
    // Lines are joined without a blank: "select a" followed by "from t" would read "select afrom
    // t", so a script line must bring its own.
    if (comment == std::string::npos || comment > 2) joined += line;
  }
  return joined;
}

std::optional<SQLScriptEntry> SQLScriptCache::getScript(const std::string& name) {
  {
    LockGuard lock(m_mutex);
    const auto hit = m_index.find(name);
    // Returned as a copy, which stays valid when the vector grows or is cleared.
    if (hit != m_index.end()) return m_entries[hit->second];
  }
  const std::optional<std::string> text = setSQLfromFile(*this, name);
  if (!text) return std::nullopt;
  SQLScriptEntry entry = prepareSQLScript(*text);
  LockGuard lock(m_mutex);
  m_entries.push_back(entry);
  // Adding the entry and taking its position happen under one lock, so the index cannot point at
  // another thread's entry.
  m_index.emplace(name, m_entries.size() - 1);  // a concurrent first load keeps its slot
  return entry;
}

// Both containers go together, because the index holds positions in the vector.
void SQLScriptCache::clear() {
  LockGuard lock(m_mutex);
  m_index.clear();
  m_entries.clear();
  m_startFinished = true;
}
