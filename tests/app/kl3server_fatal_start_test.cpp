// End-to-end: starts of the real kl3server that cannot succeed. Under a
// service manager standard error is all an administrator sees, so each must
// end with status 1 and say there, once and in one line, which setting, file
// or port is at fault.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// A TCP socket listening on 127.0.0.1 at a free port, closed on destruction.
class TakenPort {
 public:
  TakenPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 1) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (m_fd >= 0) close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

std::vector<std::string> databaseFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string("kl3server.sqlitedb") + suffix;
    if (fs::exists(dir / name)) found.push_back(name);
  }
  return found;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct FatalStart {
  const char* name;
  // Prepares the folder (files, an earlier run); may take a port for the case.
  std::function<void(const fs::path& dir)> prepare;
  std::function<std::vector<std::string>(const fs::path& dir, uint16_t takenPort)> args;
  std::function<std::string(const fs::path& dir, uint16_t takenPort)> reason;
  bool leavesNoDatabase;
};

// A first start that makes a SQLite database, then marks its schema as one
// this version has no update script for.
void makeOldSchema(const fs::path& dir) {
  {
    ServerProcess first(dir, {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  sqliteQuery(dir, "UPDATE instance_properties SET value = '20' WHERE ident = 'serverinstance_database_version';");
  ASSERT_EQ(sqliteQuery(dir, "SELECT DISTINCT value FROM instance_properties WHERE ident = "
                             "'serverinstance_database_version';"),
            "20\n");
}

TEST(Kl3ServerFatalStart, EachReasonReachesStandardErrorOnceInOneLine) {
  const auto none = [](const fs::path&) {};
  const auto noArgs = [](const fs::path&, uint16_t) { return std::vector<std::string>{}; };
  const FatalStart cases[] = {
      {"missing plug-in", none,
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"dbplugin=kl3db_missing"}; },
       [](const fs::path&, uint16_t) {
         return std::string("|CRITICAL|DatabaseQuery |   |unable to load database plugin library "
                            "\"kl3db_missing.so\", halting! (start parameter dbplugin; ");
       },
       true},
      {"started where its SQL folder is not", none,
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"dbsqlpath=elsewhere/"}; },
       [](const fs::path& dir, uint16_t) {
         return "|CRITICAL|ServerLibPriv |   |Server() SQL scripts not found: no create_tables.sql in \"" +
                (dir / "elsewhere" / "create_sqlite" / "").string() +
                "\" (start parameters dbsqlpath, dbsqlcreatepath)\n";
       },
       true},
      {"query port in use", none,
       [](const fs::path&, uint16_t port) { return std::vector<std::string>{"query_port=" + std::to_string(port)}; },
       [](const fs::path&, uint16_t port) {
         return "|CRITICAL|Query         |   |bind failed on 127.0.0.1:" + std::to_string(port) + "\n";
       },
       false},
      {"no PostgreSQL settings file", none,
       [](const fs::path&, uint16_t) {
         return std::vector<std::string>{"dbplugin=kl3db_postgresql", "dbsqlcreatepath=create_postgresql/"};
       },
       [](const fs::path&, uint16_t) {
         return std::string("|CRITICAL|ServerLibPriv |   |Server() unable to initialize database (dbplugin "
                            "kl3db_postgresql, settings file \"kl3db_postgresql.ini\"): INI file "
                            "kl3db_postgresql.ini could not be loaded\n");
       },
       true},
      {"PostgreSQL host given by name",
       [](const fs::path& dir) { std::ofstream(dir / "kl3db_postgresql.ini") << "[config]\nhost=localhost\n"; },
       [](const fs::path&, uint16_t) {
         return std::vector<std::string>{"dbplugin=kl3db_postgresql", "dbsqlcreatepath=create_postgresql/"};
       },
       [](const fs::path&, uint16_t) {
         return std::string("(dbplugin kl3db_postgresql, settings file \"kl3db_postgresql.ini\"): "
                            "make_connection had broken connect could not parse network address "
                            "\"localhost\"");
       },
       true},
      {"schema older than any update script", makeOldSchema, noArgs,
       [](const fs::path& dir, uint16_t) {
         return "setSQLfromFile( file:update_21.sql) failed: not found in \"" +
                (dir / "sql" / "create_sqlite" / "").string() + "\" nor in \"" + (dir / "sql" / "").string() +
                "\" (start parameters dbsqlpath, dbsqlcreatepath)\n";
       },
       false},
  };
  for (const FatalStart& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    c.prepare(folder);
    if (HasFatalFailure()) return;
    ServerProcess server(folder, c.args(folder, taken.port()));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExitCode(), 1);
    const std::string err = server.err();
    const std::string reason = c.reason(folder, taken.port());
    EXPECT_EQ(occurrences(err, reason), 1u) << err;
    // It is the only log line there (a first start may have shown the
    // credentials before).
    EXPECT_EQ(occurrences(err, "|CRITICAL|") + occurrences(err, "|ERROR   |"), 1u) << err;
    EXPECT_EQ(err.back(), '\n') << err;
    if (c.leavesNoDatabase) {
      EXPECT_EQ(databaseFiles(folder), std::vector<std::string>{});
    }
  }
}

}  // namespace
