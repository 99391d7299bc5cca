#pragma once
// The statement a plug-in runs on every connection it opens once the host
// has asked for one (kl3dbplugin_sessionguard), before the connection's
// first statement: the host's claim on the database (its instance lock),
// taken again on a connection that replaces a broken one and on every
// further one. Its first row says in column `held` whether this process may
// use the database (1) and in column `holder` who holds it otherwise.
//
// Threads: set by the export, which the host calls during its start while
// nothing else runs on the plug-in; read by every connect afterwards.

#include <optional>
#include <string>
#include <vector>

namespace kl3plugin {

class SessionGuard {
 public:
  enum class Verdict {
    Allowed,  // the connection may be used
    Refused,  // another process holds the database: a level-0 line was logged
    Failed,   // the statement did not answer as it must: the connection is not used
  };

  // Null or empty: no statement from now on.
  void set(const char* statement) { m_statement = statement != nullptr ? statement : ""; }
  bool active() const { return !m_statement.empty(); }
  const std::string& statement() const { return m_statement; }

  // Judges the statement's answer: its column names and the values of its
  // first row (none for no row, nullopt for NULL). Logs the refusal at level
  // 0 (the host ends) and a failure at level 1.
  Verdict judge(const std::vector<std::string>& columns,
                const std::optional<std::vector<std::optional<std::string>>>& firstRow) const;

 private:
  std::string m_statement;
};

}  // namespace kl3plugin
