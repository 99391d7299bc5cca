#pragma once
// Settings of the PostgreSQL plug-in, read from section `config` of its ini
// file ("kl3db_postgresql.ini" in the current directory unless init names
// another), and the connection string built from them.
//
// Threads: written only by init, which the host runs alone.

#include <chrono>
#include <cstdint>
#include <string>

namespace kl3pg {

struct Settings {
  std::string host = "127.0.0.1";  // a numeric address: it goes in as hostaddr
  uint32_t port = 5432;
  uint32_t timeoutSeconds = 10;  // allowed for opening a connection
  std::string username = "root";
  std::string password;
  std::string database = "korvalink";
  bool logging = false;  // timing line per statement, statement text included
  // The longest one statement may take, in seconds; 0: no bound. The server
  // cancels a statement that runs longer; one whose server does not answer
  // at all (a stopped process) loses its connection a second later.
  uint32_t statementTimeoutSeconds = 30;
};

// How long a statement may wait for its server before its connection is cut
// (0: without end): the server's own limit and a second for its answer.
inline std::chrono::milliseconds statementWatchLimit(const Settings& settings) {
  if (settings.statementTimeoutSeconds == 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(settings.statementTimeoutSeconds) + std::chrono::seconds(1);
}

inline constexpr const char* kDefaultIniFile = "kl3db_postgresql.ini";
// A day: statement_timeout holds milliseconds in a 32-bit number.
inline constexpr int64_t kMaxStatementTimeoutSeconds = 86400;

// 0, or 2052 (after the level-1 line) when the file can't be loaded; then
// nothing changes.
[[nodiscard]] uint32_t loadSettings(const char* parameter, Settings& settings);

// The text in single quotes, with quotes and backslashes escaped by a
// backslash, as a libpq connection-string value.
std::string quoteConninfoValue(const std::string& text);

// libpq connection string. Every value is quoted. standard_conforming_strings
// is pinned on so that a backslash in a quoted SQL text is a plain character,
// whatever the server's configuration says; statement_timeout is the
// setting's. Holds the password: never log it.
std::string connectionString(const Settings& settings);

}  // namespace kl3pg
