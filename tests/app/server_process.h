#pragma once
// Runs the real kl3server in a temporary directory for end-to-end tests:
// its standard output and error go to files there, and the test waits for
// texts to appear or for the process to end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/command_output.h"
#include "support/free_port.h"
#include "support/ssh_host_key.h"
#include "support/temp_dir.h"

// Everything the server in `dir` logged so far, all files of logs/ together.
inline std::string serverLogs(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::is_directory(dir / "logs")) return all;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) all += readWholeFile(entry.path());
  return all;
}

// The lines the server in `dir` logged that contain `text`, from the log
// files whose names end with `fileSuffix` (one virtual server's: "_<id>.log").
inline std::vector<std::string> serverLogLines(const std::filesystem::path& dir, const std::string& text = "",
                                               const std::string& fileSuffix = ".log") {
  std::vector<std::string> lines;
  if (!std::filesystem::is_directory(dir / "logs")) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
    if (!entry.path().filename().string().ends_with(fileSuffix)) continue;
    std::istringstream in(readWholeFile(entry.path()));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The SQLite database file of the server in `dir` (the default back end).
inline std::filesystem::path sqliteDatabaseFile(const std::filesystem::path& dir) { return dir / "kl3server.sqlitedb"; }

// What sqlite3 prints for `sql` run on the SQLite database of the server in
// `dir` (the statements are the test's own).
inline std::string sqliteQuery(const std::filesystem::path& dir, const std::string& sql) {
  return commandOutput("sqlite3 '" + sqliteDatabaseFile(dir).string() + "' \"" + sql + "\"");
}

// A TCP connection to `port` on 127.0.0.1, or -1 when nothing accepts there.
inline int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when something accepts TCP connections on 127.0.0.1 `port`.
inline bool tcpPortAccepts(uint16_t port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The sql/ folder of the source tree: ctest names the tree; __FILE__ may be
// relative when the compiler cache rewrites paths.
inline std::filesystem::path sourceSqlDirectory() {
  if (const char* source = std::getenv("KL3_SOURCE_DIR")) return std::filesystem::path(source) / "sql";
  return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "sql");
}

class ServerProcess : public ChildProcess {
 public:
  // `leaveUnset` names settings (as "query_ip") that keep the program's own
  // default instead of the test's loopback choice. `program` is the binary
  // to run: kl3server, or a test host of the server library.
  // `launcher` runs the program (its arguments come first, the program's
  // path follows), e.g. setpriv to start it as another user. `output` and
  // `error` say where its standard output and error go.
  ServerProcess(const std::filesystem::path& directory, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment = {}, const std::vector<std::string>& leaveUnset = {},
                const std::string& program = "kl3server", const std::vector<std::string>& launcher = {},
                ChildStream output = ChildStream::file, ChildStream error = ChildStream::file)
      : m_directory(directory) {
    // The server reads its SQL scripts from sql/ below its working directory.
    if (!std::filesystem::exists(directory / "sql"))
      std::filesystem::copy(sourceSqlDirectory(), directory / "sql", std::filesystem::copy_options::recursive);
    std::vector<std::string> argv = args;
    // Voice and ServerQuery on loopback and free ports, so runs in parallel
    // never meet, unless the test chose its own.
    m_queryPort = freeLoopbackPort(SOCK_STREAM);
    m_voicePort = freeLoopbackPort(SOCK_DGRAM);
    m_fileTransferPort = freeLoopbackPort(SOCK_STREAM);
    m_httpPort = freeLoopbackPort(SOCK_STREAM);
    m_httpsPort = freeLoopbackPort(SOCK_STREAM);
    m_sshPort = freeLoopbackPort(SOCK_STREAM);
    const std::vector<std::string> defaults{"voice_ip=127.0.0.1",
                                            "query_ip=127.0.0.1",
                                            "default_voice_port=" + std::to_string(m_voicePort),
                                            "query_port=" + std::to_string(m_queryPort),
                                            "filetransfer_ip=127.0.0.1",
                                            "filetransfer_port=" + std::to_string(m_fileTransferPort),
                                            "query_http_ip=127.0.0.1",
                                            "query_http_port=" + std::to_string(m_httpPort),
                                            "query_https_ip=127.0.0.1",
                                            "query_https_port=" + std::to_string(m_httpsPort),
                                            "query_ssh_ip=127.0.0.1",
                                            "query_ssh_port=" + std::to_string(m_sshPort),
                                            "query_ssh_rsa_host_key=" + sshHostKeyFixture().string()};
    for (const std::string& setting : defaults) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      bool given = false;
      for (const std::string& arg : args) given = given || arg.rfind(name, 0) == 0;
      for (const std::string& unset : leaveUnset) given = given || unset + "=" == name;
      if (!given) argv.push_back(setting);
    }
    if (launcher.empty()) {
      start(directory, binDirectory() + "/" + program, argv, extraEnvironment, output, error);
    } else {
      std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
      launched.push_back(binDirectory() + "/" + program);
      launched.insert(launched.end(), argv.begin(), argv.end());
      start(directory, launcher.front(), launched, extraEnvironment, output, error);
    }
  }

  uint16_t queryPort() const { return m_queryPort; }
  uint16_t voicePort() const { return m_voicePort; }
  // The HTTP and HTTPS query ports given by default.
  uint16_t httpPort() const { return m_httpPort; }
  uint16_t httpsPort() const { return m_httpsPort; }
  // The SSH query port given by default.
  uint16_t sshPort() const { return m_sshPort; }
  // The file-transfer port given by default (a test that names its own
  // filetransfer_ip or filetransfer_port knows its port itself).
  uint16_t fileTransferPort() const { return m_fileTransferPort; }

  // True once the start has finished (the line that follows "Logging to
  // file started" once the database and the ports are up and the
  // first-start credentials are out; stored virtual servers of a database
  // used before may still be coming up, a fresh database's default server
  // is up).
  bool waitUntilRunning() {
    return waitFor([this] { return out().find("\nServer running (pid ") != std::string::npos; });
  }

  // The serveradmin password of the first-start notice on standard error,
  // or empty when no notice came in time.
  std::string waitForAdminPassword() {
    return waitForNoticeValue("loginname= \"serveradmin\", password= \"([^\"]+)\"");
  }

  // The API key of the first-start notice, or empty when none came in time.
  std::string waitForAdminApiKey() { return waitForNoticeValue("apikey= \"([^\"]+)\""); }

 private:
  // The first group of `pattern` in standard error once it is there.
  std::string waitForNoticeValue(const std::string& pattern) {
    const std::regex line(pattern);
    std::string value;
    waitFor([&] {
      std::smatch found;
      const std::string text = err();
      if (!std::regex_search(text, found, line)) return false;
      value = found[1];
      return true;
    });
    return value;
  }

  std::filesystem::path m_directory;
  uint16_t m_queryPort = 0;
  uint16_t m_voicePort = 0;
  uint16_t m_fileTransferPort = 0;
  uint16_t m_httpPort = 0;
  uint16_t m_httpsPort = 0;
  uint16_t m_sshPort = 0;
};
