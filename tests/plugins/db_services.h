#pragma once
// The PostgreSQL and MariaDB servers the plug-in tests run against, found
// through the KL3_PG_* and KL3_MARIADB_* variables that scripts/db-services.sh
// exports. Without them a test fails, naming the variables and the script:
// a test that skipped would pass for nothing.
//
// Tests run in parallel processes against the same servers: each works in a
// database of its own, and a MariaDB test that changes a global setting holds
// the servers' lock file exclusively while every other MariaDB test holds it
// shared.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/settings_file.h"

namespace plugintest {

struct DbService {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string socket;  // MariaDB only
};

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// prefix: "KL3_PG" or "KL3_MARIADB".
inline std::optional<DbService> dbService(const std::string& prefix) {
  DbService s{env((prefix + "_HOST").c_str()),     env((prefix + "_PORT").c_str()),
              env((prefix + "_USER").c_str()),     env((prefix + "_PASSWORD").c_str()),
              env((prefix + "_DATABASE").c_str()), env((prefix + "_SOCKET").c_str())};
  if (s.host.empty() || s.port.empty() || s.user.empty() || s.database.empty()) return std::nullopt;
  return s;
}

// Fails the test (from a test body or SetUp) when the service is not there.
#define KL3_REQUIRE_SERVICE(service, prefix)                                                              \
  do {                                                                                                    \
    service = ::plugintest::dbService(prefix);                                                            \
    if (!service)                                                                                         \
      FAIL() << prefix << "_* not set: start the database servers first (source scripts/db-services.sh; " \
             << "kl3_db_start)";                                                                          \
  } while (0)

inline std::string iniText(const DbService& s, const std::string& database, const std::string& extra = "") {
  return "[config]\nhost = " + s.host + "\nport = " + s.port + "\nusername = " + s.user + "\npassword = " + s.password +
         "\ndatabase = " + database + "\n" + extra;
}

// A database name no other test process uses.
inline std::string scratchName(const std::string& tag) {
  static int counter = 0;
  return "kl3t_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Shared or exclusive hold on the MariaDB server's global settings.
class MariaDbGlobalsLock {
 public:
  MariaDbGlobalsLock(const DbService& s, bool exclusive) {
    const std::string dir = env("KL3_DB_DIR").empty() ? "/tmp" : env("KL3_DB_DIR");
    const std::string path = dir + "/kl3-mariadb-" + s.port + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (m_fd >= 0) ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~MariaDbGlobalsLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  MariaDbGlobalsLock(const MariaDbGlobalsLock&) = delete;
  MariaDbGlobalsLock& operator=(const MariaDbGlobalsLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace plugintest
