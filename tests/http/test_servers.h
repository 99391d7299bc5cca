#pragma once
// Runs tests/http/http_test_server.py as a child process on a free loopback
// port (the script prints the port it bound), and makes test certificates
// with `openssl req`.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

inline std::filesystem::path httpTestSourceDir() {
  if (const char* source = std::getenv("KL3_SOURCE_DIR")) return std::filesystem::path(source) / "tests" / "http";
  return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path());
}

class PythonServer {
 public:
  // Runs `script` (default: the HTTP test server) with `args`.
  explicit PythonServer(const std::vector<std::string>& args, const std::filesystem::path& script = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> argv{"python3",
                                  (script.empty() ? httpTestSourceDir() / "http_test_server.py" : script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const bool spawned = posix_spawnp(&m_pid, "python3", &actions, nullptr, argp.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (!spawned) {
      close(out[0]);
      m_pid = -1;
      return;
    }
    // The first line is the port; reading it waits until the server listens.
    FILE* stream = fdopen(out[0], "r");
    char line[32] = {};
    if (stream != nullptr && fgets(line, sizeof line, stream) != nullptr)
      m_port = static_cast<uint16_t>(std::atoi(line));
    if (stream != nullptr) fclose(stream);
  }
  ~PythonServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  uint16_t port() const { return m_port; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

// Runs a shell command line of the test's own; true when it exits with 0.
inline bool runCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Writes `text` to `path`; true when all of it was written. (A shell
// redirection would be undone by the one runCommand adds.)
inline bool writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// A CA and a server certificate for `serverName` signed by it, in `dir`:
// <prefix>ca.crt, <prefix>server.crt and <prefix>server.key. The name goes
// into the subject and the alternative names, as an IP entry when it is an
// IPv4 address and as a DNS entry otherwise, unless `altName` gives the
// entry ("DNS:127.0.0.1").
inline bool makeCertificates(const std::filesystem::path& dir, const std::string& prefix, const std::string& serverName,
                             std::string altName = "") {
  if (altName.empty()) {
    const bool address = !serverName.empty() && serverName.find_first_not_of("0123456789.") == std::string::npos;
    altName = (address ? "IP:" : "DNS:") + serverName;
  }
  const std::string d = dir.string() + "/" + prefix;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return runCommand("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + d +
                    "ca.crt -days 2 -subj '/CN=kl3 test CA " + prefix + "'") &&
         runCommand("openssl req " + ec + " -keyout " + d + "server.key -out " + d +
                    "server.csr -subj '/CN=" + serverName + "'") &&
         writeTextFile(d + "ext.cnf", "subjectAltName=" + altName + "\nbasicConstraints=CA:FALSE\n") &&
         runCommand("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
                    "ca.key -CAcreateserial -out " + d + "server.crt -days 2 -extfile " + d + "ext.cnf");
}
