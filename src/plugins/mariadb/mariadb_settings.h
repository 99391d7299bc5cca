#pragma once
// Settings of the MariaDB plug-in, read from section `config` of its ini file
// ("kl3db_mariadb.ini" in the current directory unless init names another).
//
// Threads: written only by init, which the host runs alone.

#include <chrono>
#include <cstdint>
#include <string>

namespace kl3maria {

struct Settings {
  std::string host = "127.0.0.1";
  uint32_t port = 3306;
  std::string username = "root";
  std::string password;
  std::string database = "test";
  std::string socket;           // Unix socket path; empty: connect over TCP to host
  uint32_t waitUntilReady = 0;  // seconds init keeps trying to reach the server
  // The longest one statement may take, in seconds; 0: no bound. The server
  // stops a statement that runs longer (max_statement_time); one whose server
  // does not answer at all (a stopped process) loses its connection a second
  // later. Opening a connection waits as long.
  uint32_t statementTimeoutSeconds = 30;
};

// A day.
inline constexpr int64_t kMaxStatementTimeoutSeconds = 86400;

// How long a statement may wait for its server before its connection is cut
// (0: without end): the server's own limit and a second for its answer.
inline std::chrono::milliseconds statementWatchLimit(const Settings& settings) {
  if (settings.statementTimeoutSeconds == 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(settings.statementTimeoutSeconds) + std::chrono::seconds(1);
}

inline constexpr const char* kDefaultIniFile = "kl3db_mariadb.ini";

// 0, or 2052 (after the level-1 line) when the file can't be loaded; then
// nothing changes.
[[nodiscard]] uint32_t loadSettings(const char* parameter, Settings& settings);

}  // namespace kl3maria
