// End-to-end: starts of the real kl3server that cannot succeed. Under a
// service manager standard error is all an administrator sees, so each must
// end with status 1 and say there, once and in one line, which setting, file
// or port is at fault.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/taken_port.h"

namespace fs = std::filesystem;

namespace {

// Runs a table of starts that must fail, each in a folder of its own. A case first prepares the
// folder, then builds the start parameters and the expected message from that folder and a port
// already in use; the loop checks the exit status, standard error and, where the case asks for it,
// that no database was left behind. That last check looks for the SQLite file and its side files:
// write-ahead log, shared memory and rollback journal. Preparation has to come first, since a
// message may depend on a file it wrote.
std::vector<std::string> databaseFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string("kl3server.sqlitedb") + suffix;
    if (fs::exists(dir / name)) found.push_back(name);
  }
  return found;
}

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Parameters and message are functions because the folder and the port exist only once the loop
// reaches the case. Entries that leave out the last field get no size limit.
struct FatalStart {
  const char* name;
  // Prepares the folder (files, an earlier run); may take a port for the case.
  std::function<void(const fs::path& dir)> prepare;
  std::function<std::vector<std::string>(const fs::path& dir, uint16_t takenPort)> args;
  // Must occur exactly once in standard error. It may be just a part of the line; where it ends in
  // a line break, it also fixes how the line ends.
  std::function<std::string(const fs::path& dir, uint16_t takenPort)> reason;
  // False means that the files are not checked, not that a database has to exist.
  bool leavesNoDatabase;
  // Files the server writes may grow to this many bytes (0: no limit), as on
  // a disk that is full.
  rlim_t fileSizeLimit = 0;
};

// Starts the server with its files limited to `limit` bytes: writes past it
// fail as on a full disk (SIGXFSZ ignored, so the write returns an error).
std::unique_ptr<ServerProcess> startWithFileSizeLimit(const fs::path& dir, const std::vector<std::string>& args,
                                                      rlim_t limit) {
  // Copied before the limit drops, because the limit binds this test process too and copying a
  // larger file would then fail.
  fs::copy(sourceSqlDirectory(), dir / "sql", fs::copy_options::recursive);
  rlimit original{};
  getrlimit(RLIMIT_FSIZE, &original);
  // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged process
  // could not raise it again.
  rlimit small = original;
  small.rlim_cur = limit;
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  // A child process inherits both the limit and the ignored signal, so the server has to be
  // created between the two setrlimit calls. Restoring them afterwards does not change the running
  // child.
  auto server = std::make_unique<ServerProcess>(dir, args);
  // The limit goes back before the signal handling; the other way round, a large write by the test
  // in between could kill it.
  setrlimit(RLIMIT_FSIZE, &original);
  signal(SIGXFSZ, previous);
  return server;
}

// A first start that makes a SQLite database, then marks its schema as of
// `revision`.
void makeSchemaOfRevision(const fs::path& dir, const std::string& revision) {
  {
    // The inner scope ends this process before the database is edited below.
    ServerProcess first(dir, {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  sqliteQuery(dir, "UPDATE instance_properties SET value = '" + revision +
                       "' WHERE ident = 'serverinstance_database_version';");
  // An UPDATE that matches no row succeeds silently. Reading the value back proves that the row
  // exists and that each matching row holds the revision, since DISTINCT would otherwise give
  // several lines.
  ASSERT_EQ(sqliteQuery(dir,
                        "SELECT DISTINCT value FROM instance_properties WHERE ident = "
                        "'serverinstance_database_version';"),
            revision + "\n");
}

// A schema this version has no update script for.
void makeOldSchema(const fs::path& dir) { makeSchemaOfRevision(dir, "20"); }
// A schema a newer version made.
void makeNewerSchema(const fs::path& dir) { makeSchemaOfRevision(dir, "35"); }

TEST(Kl3ServerFatalStart, EachReasonReachesStandardErrorOnceInOneLine) {
  const auto none = [](const fs::path&) {};
  const auto noArgs = [](const fs::path&, uint16_t) { return std::vector<std::string>{}; };
  const FatalStart cases[] = {
      {"missing plug-in", none,
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"dbplugin=kl3db_missing"}; },
       [](const fs::path&, uint16_t) {
         // Stops after the semicolon, so the reason that follows it is not compared.
         return std::string(
             "|CRITICAL|DatabaseQuery |   |unable to load database plugin library "
             "\"kl3db_missing.so\", halting! (start parameter dbplugin; ");
       },
       true},
      {"started where its SQL folder is not", none,
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"dbsqlpath=elsewhere/"}; },
       [](const fs::path& dir, uint16_t) {
         // The empty last path element adds the closing slash: folder /tmp/x gives
         // /tmp/x/elsewhere/create_sqlite/.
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
         // Names the matching scripts, so that the start does not end at the mismatch tested
         // further down.
         return std::vector<std::string>{"dbplugin=kl3db_postgresql", "dbsqlcreatepath=create_postgresql/"};
       },
       [](const fs::path&, uint16_t) {
         return std::string(
             "|CRITICAL|ServerLibPriv |   |Server() unable to initialize database (dbplugin "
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
         return std::string(
             "(dbplugin kl3db_postgresql, settings file \"kl3db_postgresql.ini\"): "
             "make_connection had broken connect could not parse network address "
             "\"localhost\"");
       },
       true},
      {"schema older than any update script", makeOldSchema, noArgs,
       [](const fs::path& dir, uint16_t) {
         // The script wanted is the one leading to the next revision: a schema of 20 asks for
         // update_21.sql.
         return "setSQLfromFile( file:update_21.sql) failed: not found in \"" +
                (dir / "sql" / "create_sqlite" / "").string() + "\" nor in \"" + (dir / "sql" / "").string() +
                "\" (start parameters dbsqlpath, dbsqlcreatepath)\n";
       },
       false},
      {"schema made by a newer program", makeNewerSchema, noArgs,
       [](const fs::path&, uint16_t) {
         // 35 is just one above the highest known revision, 34. Both numbers, and the one in
         // makeNewerSchema, have to move when a revision is added.
         return std::string(
             "|ERROR   |SQL           |   |the database is of schema revision 35, made by a newer kl3server; this "
             "one knows revisions up to 34 and does not change it (start the newer kl3server on it)\n");
       },
       false},
      {"file-transfer port in use", none,
       [](const fs::path&, uint16_t port) {
         return std::vector<std::string>{"filetransfer_port=" + std::to_string(port)};
       },
       [](const fs::path&, uint16_t port) {
         return "|CRITICAL|VirtualSvrMgr |   |Could not start file manager 258 no network port available: bind "
                "failed on 127.0.0.1:" +
                std::to_string(port) +
                ": Address already in use (start parameters filetransfer_ip, filetransfer_port)\n";
       },
       false},
      {"missing settings file of the HTTP file service", none,
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"http_file_transfer_settings_file=none.ini"}; },
       [](const fs::path&, uint16_t) {
         return std::string(
             "|CRITICAL|VirtualSvrMgr |   |Could not read http file transfer settings file "
             "\"none.ini\": No such file or directory (start parameter "
             "http_file_transfer_settings_file)\n");
       },
       false},
      {"PostgreSQL with the SQLite scripts",
       [](const fs::path& dir) { std::ofstream(dir / "kl3db_postgresql.ini") << "[config]\nport=1\n"; },
       [](const fs::path&, uint16_t) { return std::vector<std::string>{"dbplugin=kl3db_postgresql"}; },
       [](const fs::path&, uint16_t) {
         // The settings file exists here, so the reported fault must be the folder of scripts and
         // not a missing file.
         return std::string(
             "|CRITICAL|ServerLibPriv |   |Server() dbsqlcreatepath \"create_sqlite/\" holds the "
             "scripts of another database: the plug-in kl3db_postgresql needs \"create_postgresql/\" "
             "(start parameters dbplugin, dbsqlcreatepath)\n");
       },
       true},
      {"MariaDB that refuses connections",
       [](const fs::path& dir) {
         // Nothing listens on a port that was just found free, so the connection is refused.
         std::ofstream(dir / "kl3db_mariadb.ini") << "[config]\nport=" << freeLoopbackPort(SOCK_STREAM) << "\n";
       },
       [](const fs::path&, uint16_t) {
         return std::vector<std::string>{"dbplugin=kl3db_mariadb", "dbsqlcreatepath=create_mariadb/"};
       },
       [](const fs::path& dir, uint16_t) {
         const std::string ini = readWholeFile(dir / "kl3db_mariadb.ini");
         // Cuts out the digits between "port=" and the line break. With "[config]\nport=4711\n"
         // the key is at 9 and the break at 18, so 18 - 9 - 5 = 4 characters are taken from 14 on:
         // "4711".
         const std::string port =
             ini.substr(ini.find("port=") + 5, ini.find('\n', ini.find("port=")) - ini.find("port=") - 5);
         return "(dbplugin kl3db_mariadb, settings file \"kl3db_mariadb.ini\"): Could not connect to mariadb server "
                "127.0.0.1:" +
                port + " (user root, database test): Can't connect to server on '127.0.0.1'";
       },
       true},
      {"full disk while the schema is made", none, noArgs,
       [](const fs::path&, uint16_t) {
         // Ends at the colon, leaving the database's own wording open. The limit of 65536 bytes
         // applies to each file, not to their sum.
         return std::string("|CRITICAL|SQL           |   |db_CreateTables() unable to create tables: ");
       },
       false, 64 * 1024},
  };
  for (const FatalStart& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Expected messages contain full paths, so symbolic links in the temporary path are resolved
    // first.
    const fs::path folder = fs::canonical(dir.path());
    TakenPort taken;
    // Port 0 would let the system pick a free port, and the cases about a port in use would not
    // fail.
    ASSERT_NE(taken.port(), 0);
    c.prepare(folder);
    // An ASSERT inside a helper only leaves that helper, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    std::unique_ptr<ServerProcess> process =
        c.fileSizeLimit == 0 ? std::make_unique<ServerProcess>(folder, c.args(folder, taken.port()))
                             : startWithFileSizeLimit(folder, c.args(folder, taken.port()), c.fileSizeLimit);
    ServerProcess& server = *process;
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExitCode(), 1);
    const std::string err = server.err();
    const std::string reason = c.reason(folder, taken.port());
    // Read after the process has ended, so the count covers the whole output.
    EXPECT_EQ(occurrences(err, reason), 1u) << err;
    // It is the only log line there; no credentials were made for nobody to
    // see, and nothing of the program's inside (assertions, source files).
    EXPECT_EQ(occurrences(err, "|CRITICAL|") + occurrences(err, "|ERROR   |"), 1u) << err;
    EXPECT_EQ(err.find("Server Query Admin Account"), std::string::npos) << err;
    EXPECT_EQ(err.find("Assertion"), std::string::npos) << err;
    EXPECT_EQ(err.find(".cpp"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n') << err;
    if (c.leavesNoDatabase) {
      EXPECT_EQ(databaseFiles(folder), std::vector<std::string>{});
    }
  }
}

}  // namespace
