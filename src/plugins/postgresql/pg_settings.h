#pragma once
// Settings of the PostgreSQL plug-in, read from section `config` of its ini
// file ("kl3db_postgresql.ini" in the current directory unless init names
// another), and the connection string built from them.
//
// Threads: written only by init, which the host runs alone.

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
};

inline constexpr const char* kDefaultIniFile = "kl3db_postgresql.ini";

// 0, or 2052 (after the level-1 line) when the file can't be loaded; then
// nothing changes.
[[nodiscard]] uint32_t loadSettings(const char* parameter, Settings& settings);

// The text in single quotes, with quotes and backslashes escaped by a
// backslash, as a libpq connection-string value.
std::string quoteConninfoValue(const std::string& text);

// libpq connection string. Every value is quoted. standard_conforming_strings
// is pinned on so that a backslash in a quoted SQL text is a plain character,
// whatever the server's configuration says. Holds the password: never log it.
std::string connectionString(const Settings& settings);

}  // namespace kl3pg
