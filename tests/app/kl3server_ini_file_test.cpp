// End-to-end: the real kl3server with an ini file, as an administrator
// writes one and as createinifile=1 writes it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "http_query_client.h"
#include "query_line.h"
#include "server_process.h"
#include "support/settings_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kOk = "error id=0 msg=ok\n\r";

// The settings the fixture gives every server on the command line, which a
// test leaves to its ini file instead.
const std::vector<std::string> kFixtureSettings = {
    "voice_ip",          "query_ip",       "default_voice_port",    "query_port",     "filetransfer_ip",
    "filetransfer_port", "query_http_ip",  "query_http_port",       "query_https_ip", "query_https_port",
    "query_ssh_ip",      "query_ssh_port", "query_ssh_rsa_host_key"};

// True when something accepts TCP connections on `address`:`port`.
bool acceptsOn(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  close(fd);
  return connected;
}

// A named file the server cannot use stops the start before anything is
// made, with one line naming the file and the cause.
TEST(Kl3ServerIniFile, AnIniFileThatCannotBeReadOrHasABadValueStopsTheStart) {
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--"};
  const struct {
    const char* what;
    const char* content;  // written to my.ini (mode 0600, owned by the test) unless null
    bool folder;          // my.ini is a folder
    std::vector<std::string> launcher;
    std::string line;
  } cases[] = {
      {"readable by its owner only, the server runs as another account", "query_ip=127.0.0.1\n", false, asNobody,
       "Unable to read ini file \"my.ini\" (start parameter inifile): Permission denied. Aborting program\n"},
      {"a folder",
       nullptr,
       true,
       {},
       "Unable to read ini file \"my.ini\" (start parameter inifile): Is a directory. Aborting program\n"},
      {"a port no socket can have",
       "# admin ports\nquery_ip = 127.0.0.1\nquery_port = 100000\n",
       false,
       {},
       "Error parsing parameter 'query_port' in ini file \"my.ini\" line 3. Aborting program\n"},
      {"daemon",
       "daemon=1\n",
       false,
       {},
       "Error parsing parameter 'daemon' in ini file \"my.ini\" line 1. Aborting program\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.content != nullptr) writeSettingsFile(dir.path() / "my.ini", c.content);
    if (c.folder) fs::create_directory(dir.path() / "my.ini");
    fs::permissions(dir.path(), fs::perms::all);
    ServerProcess server(dir.path(), {"inifile=my.ini", "query_ssh_rsa_host_key=own_key"}, {}, {}, "kl3server",
                         c.launcher);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExitCode(), 1) << server.err();
    EXPECT_EQ(server.err(), c.line);
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_FALSE(fs::exists(sqliteDatabaseFile(dir.path())));
  }
}

// `query_ip = 127.0.0.1`, as most ini files are written, binds that address
// alone: a connection to another loopback address finds nothing.
TEST(Kl3ServerIniFile, BlanksAroundTheEqualsSignAreNoPartOfTheNameOrTheValue) {
  TempDir dir;
  const uint16_t port = freeLoopbackPort(SOCK_STREAM);
  writeSettingsFile(dir.path() / "my.ini", "  query_ip = 127.0.0.1 \nquery_port =\t" + std::to_string(port) + "\n");
  ServerProcess server(dir.path(), {"inifile=my.ini"}, {}, {"query_ip", "query_port"});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  EXPECT_EQ(server.err().find("Unknown parameter"), std::string::npos) << server.err();
  // That address alone.
  const std::vector<std::string> listening = serverLogLines(dir.path(), "|listening for query on ");
  ASSERT_EQ(listening.size(), 1u) << serverLogs(dir.path());
  EXPECT_TRUE(listening[0].ends_with("|listening for query on 127.0.0.1:" + std::to_string(port))) << listening[0];
  EXPECT_TRUE(tcpPortAccepts(port));
  EXPECT_FALSE(acceptsOn("127.0.0.2", port));
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

// After createinifile=1 the next start with only inifile= runs with the
// first one's settings: the same ports and addresses, HTTPS on with the same
// certificate, the same serveradmin password; writing the file again from
// that start gives the same file.
TEST(Kl3ServerIniFile, AfterCreateIniFileTheNextStartRunsWithTheSameSettings) {
  TempDir dir;
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey rsa:2048 -noenc -keyout '" + (dir.path() / "key.pem").string() +
                   "' -out '" + (dir.path() / "cert.pem").string() + "' -days 2 -subj /CN=localhost >/dev/null 2>&1")
                      .c_str()),
      0);
  writeSettingsFile(dir.path() / "kl3server.ini", "# written by hand\nlogappend=1\nsome_future_setting=on\n");
  std::filesystem::permissions(dir.path() / "kl3server.ini", fs::perms(0644));
  const std::string password = "Long-Secret-42";
  uint16_t queryPort = 0;
  uint16_t httpsPort = 0;
  {
    ServerProcess first(dir.path(), {"inifile=kl3server.ini", "createinifile=1", "serveradmin_password=" + password,
                                     "query_protocols=raw,https", "query_https_certificate_file=cert.pem",
                                     "query_https_private_key_file=key.pem", "pid_file=kl3.pid"});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    queryPort = first.queryPort();
    httpsPort = first.httpsPort();
    EXPECT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }
  const std::string written = readWholeFile(dir.path() / "kl3server.ini");
  EXPECT_EQ(fs::status(dir.path() / "kl3server.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(written.rfind("# written by hand\nlogappend=1\nsome_future_setting=on\n", 0), 0u) << written;
  for (const std::string& line : {"serveradmin_password=" + password, std::string("query_protocols=raw,https"),
                                  std::string("query_https_private_key_file=key.pem"), std::string("pid_file=kl3.pid"),
                                  "query_port=" + std::to_string(queryPort)})
    EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos) << line << "\n" << written;
  for (const char* absent : {"createinifile", "inifile=", "clear_database"})
    EXPECT_EQ(written.find(absent), std::string::npos) << absent << "\n" << written;

  ServerProcess next(dir.path(), {"inifile=kl3server.ini", "createinifile=1"}, {}, kFixtureSettings);
  ASSERT_TRUE(next.waitUntilRunning()) << next.err();
  EXPECT_NE(next.err().find("Unknown parameter 'some_future_setting' in ini file \"kl3server.ini\" line 3, ignoring"),
            std::string::npos)
      << next.err();
  EXPECT_EQ(readWholeFile(dir.path() / "kl3.pid"), std::to_string(next.pid()) + "\n");
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "kl3server_0.log"));
  QueryLine query(queryPort);
  EXPECT_EQ(query.command("login serveradmin " + password), kOk);
  // TLS works (the answer is the one for a request without an API key).
  const HttpReply reply = curlCall("-k https://127.0.0.1:" + std::to_string(httpsPort) + "/whoami");
  EXPECT_NE(reply.body.find("\"code\":5124"), std::string::npos) << reply.head << reply.body;
  EXPECT_EQ(next.stopWith(SIGTERM), 0) << next.err();
  EXPECT_EQ(readWholeFile(dir.path() / "kl3server.ini"), written);
}

}  // namespace
