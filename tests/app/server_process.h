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

#include "support/temp_dir.h"
#include "support/free_port.h"

extern char** environ;

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// What sqlite3 prints for `sql` run on the SQLite database of the server in
// `dir` (the statements are the test's own).
inline std::string sqliteQuery(const std::filesystem::path& dir, const std::string& sql) {
  const std::string command = "sqlite3 '" + (dir / "kl3server.sqlitedb").string() + "' \"" + sql + "\"";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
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

// The folder of the running test binary: programs, plug-ins and tests share
// one output folder.
inline std::string binDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The sql/ folder of the source tree: ctest names the tree; __FILE__ may be
// relative when the compiler cache rewrites paths.
inline std::filesystem::path sourceSqlDirectory() {
  if (const char* source = std::getenv("KL3_SOURCE_DIR")) return std::filesystem::path(source) / "sql";
  return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "sql");
}

class ServerProcess {
 public:
  // How long a test waits for the server before it gives up.
  static constexpr std::chrono::seconds kPatience{30};

  // `leaveUnset` names settings (as "query_ip") that keep the program's own
  // default instead of the test's loopback choice.
  ServerProcess(const std::filesystem::path& directory, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment = {},
                const std::vector<std::string>& leaveUnset = {})
      : m_directory(directory) {
    // The server reads its SQL scripts from sql/ below its working directory.
    if (!std::filesystem::exists(directory / "sql"))
      std::filesystem::copy(sourceSqlDirectory(), directory / "sql",
                            std::filesystem::copy_options::recursive);
    std::string program = binDirectory() + "/kl3server";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Voice and ServerQuery on loopback and free ports, so runs in parallel
    // never meet, unless the test chose its own.
    m_queryPort = freeLoopbackPort(SOCK_STREAM);
    m_voicePort = freeLoopbackPort(SOCK_DGRAM);
    m_fileTransferPort = freeLoopbackPort(SOCK_STREAM);
    const std::vector<std::string> defaults{"voice_ip=127.0.0.1", "query_ip=127.0.0.1",
                                            "default_voice_port=" + std::to_string(m_voicePort),
                                            "query_port=" + std::to_string(m_queryPort),
                                            "filetransfer_ip=127.0.0.1",
                                            "filetransfer_port=" + std::to_string(m_fileTransferPort)};
    for (const std::string& setting : defaults) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      bool given = false;
      for (const std::string& arg : args) given = given || arg.rfind(name, 0) == 0;
      for (const std::string& unset : leaveUnset) given = given || unset + "=" == name;
      if (!given) argv.push_back(setting);
    }
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (directory / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test runner may block signals; the server must start with a clean mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    m_started = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argp.data(),
                            envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }

  ~ServerProcess() {
    if (m_started && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  bool started() const { return m_started; }
  uint16_t queryPort() const { return m_queryPort; }
  uint16_t voicePort() const { return m_voicePort; }
  // The file-transfer port given by default (a test that names its own
  // filetransfer_ip or filetransfer_port knows its port itself).
  uint16_t fileTransferPort() const { return m_fileTransferPort; }
  pid_t pid() const { return m_pid; }
  std::string out() const { return readWholeFile(m_directory / "stdout.txt"); }
  std::string err() const { return readWholeFile(m_directory / "stderr.txt"); }

  // True once the server has written the last line of its start-up output.
  bool waitUntilRunning() {
    return waitFor([this] { return out().find("Logging to file started") != std::string::npos; });
  }

  bool waitForStderr(const std::string& text) {
    return waitFor([&] { return err().find(text) != std::string::npos; });
  }

  // The serveradmin password of the first-start notice on standard error,
  // or empty when no notice came in time.
  std::string waitForAdminPassword() {
    static const std::regex loginLine("loginname= \"serveradmin\", password= \"([^\"]+)\"");
    std::string password;
    waitFor([&] {
      std::smatch found;
      const std::string text = err();
      if (!std::regex_search(text, found, loginLine)) return false;
      password = found[1];
      return true;
    });
    return password;
  }

  // The raw wait status, or -1 when the process did not end in time.
  int waitForExit() {
    int status = -1;
    bool ended = waitFor([&] {
      pid_t result = waitpid(m_pid, &status, WNOHANG);
      return result == m_pid;
    });
    if (!ended) return -1;
    m_exited = true;
    return status;
  }

  // Signals the server and returns its exit code (-1 when it did not exit normally).
  int stopWith(int signal) {
    kill(m_pid, signal);
    int status = waitForExit();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 public:
  // Polls `condition` until it holds or the patience runs out.
  template <typename Condition>
  static bool waitFor(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

 private:

  std::filesystem::path m_directory;
  pid_t m_pid = -1;
  uint16_t m_queryPort = 0;
  uint16_t m_voicePort = 0;
  uint16_t m_fileTransferPort = 0;
  bool m_started = false;
  bool m_exited = false;
};
