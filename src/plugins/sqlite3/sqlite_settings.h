#pragma once
// Settings of the SQLite plug-in, read from section `config` of its ini file
// ("kl3db_sqlite3.ini" in the current directory unless init names another).
//
// Threads: written only by init, which the host runs alone.

#include <cstdint>
#include <string>

namespace kl3sqlite {

struct Settings {
  // Database file; every connection opens the same one.
  std::string database = "kl3server.sqlitedb";
  // Milliseconds a statement waits for a lock held by another connection.
  int32_t busyTimeoutMs = 5000;
};

inline constexpr const char* kDefaultIniFile = "kl3db_sqlite3.ini";

// Loads the settings for the init parameter, starting from the defaults. A
// missing default file leaves the defaults and succeeds; a named file that can't be loaded logs
// "INI file <path> could not be loaded" and gives 2052 with nothing changed.
[[nodiscard]] uint32_t loadSettings(const char* parameter, Settings& settings);

}  // namespace kl3sqlite
