#pragma once
// Runs one of our programs as a child process for end-to-end tests: in a
// given directory, its standard output and error in files there, with a clean
// signal mask; the test waits for texts to appear or for the process to end.
// A child still running when the object goes is killed. A sanitized child
// writes its sanitizer reports into its directory (log_path); the test that
// started it fails when one is there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_patience.h"

extern char** environ;

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder of the running test binary: programs, plug-ins and tests share
// one output folder.
inline std::string binDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// The children started and not yet waited for, so a program that ends on
// another way than the children's destructors (exit() from any thread, a
// fatal signal) can still take them with it: see killChildrenOnExit.
namespace child_registry {
inline constexpr size_t kSlots = 256;
inline std::atomic<pid_t>& slot(size_t i) {
  static std::atomic<pid_t> slots[kSlots];
  return slots[i];
}
inline void add(pid_t pid) {
  for (size_t i = 0; i < kSlots; ++i) {
    pid_t empty = 0;
    if (slot(i).compare_exchange_strong(empty, pid)) return;
  }
}
inline void remove(pid_t pid) {
  for (size_t i = 0; i < kSlots; ++i) {
    pid_t held = pid;
    if (slot(i).compare_exchange_strong(held, 0)) return;
  }
}
// Async-signal-safe: kill() only.
inline void killAll() {
  for (size_t i = 0; i < kSlots; ++i) {
    const pid_t pid = slot(i).exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}
inline void onFatalSignal(int signal) {
  killAll();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}
}  // namespace child_registry

// From now on the process takes its running children with it when it ends
// through exit() (also from another thread) or a fatal signal (interrupt,
// termination, a crash), as a benchmark that fails half way must not leave
// its servers running.
inline void killChildrenOnExit() {
  std::atexit(child_registry::killAll);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
    ::signal(signal, child_registry::onFatalSignal);
}

// Where a child's standard output or error goes.
enum class ChildStream {
  file,        // stdout.txt / stderr.txt in its directory
  closedPipe,  // a pipe whose reading end is closed: every write fails with EPIPE
};

class ChildProcess {
 public:
  // How long a test waits for the child before it gives up (stretched in
  // slower builds, see test_patience.h).
  static constexpr std::chrono::seconds kPatience{30};
  // The sanitizers' option variables and the name their report files start with.
  static constexpr const char* kSanitizerOptionNames[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
  static constexpr const char* kSanitizerReport = "sanitizer-report";

  ChildProcess() = default;
  // Starts `program` with `args` (argv[0] is the program path) in `directory`.
  ChildProcess(const std::filesystem::path& directory, const std::string& program,
               const std::vector<std::string>& args) {
    start(directory, program, args);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (m_started && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      child_registry::remove(m_pid);
    }
    const std::string reports = sanitizerReports();
    if (!reports.empty()) ADD_FAILURE() << "the child's sanitizer reported:\n" << reports;
  }

  // What a sanitized child reported so far (its report files, joined).
  std::string sanitizerReports() const {
    std::string all;
    if (m_directory.empty() || !std::filesystem::is_directory(m_directory)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(m_directory)) {
      if (entry.path().filename().string().rfind(kSanitizerReport, 0) == 0) all += readWholeFile(entry.path());
    }
    return all;
  }

  // `extraEnvironment` holds NAME=value texts added to the test's own environment.
  void start(const std::filesystem::path& directory, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnvironment = {}, ChildStream output = ChildStream::file,
             ChildStream error = ChildStream::file) {
    m_directory = directory;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!isSanitizerOptions(*e)) env.emplace_back(*e);
    }
    for (const char* name : kSanitizerOptionNames) {
      const char* given = std::getenv(name);
      std::string options = given != nullptr ? given : "";
      if (!options.empty()) options += ":";
      env.push_back(std::string(name) + "=" + options + "log_path=" + (directory / kSanitizerReport).string());
    }
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    int pipeEnds[2] = {-1, -1};
    if ((output == ChildStream::closedPipe || error == ChildStream::closedPipe) && pipe2(pipeEnds, O_CLOEXEC) != 0)
      return;
    const std::pair<int, ChildStream> streams[] = {{1, output}, {2, error}};
    for (const auto& [fd, target] : streams) {
      if (target == ChildStream::closedPipe) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], fd);
        continue;
      }
      const char* name = fd == 1 ? "stdout.txt" : "stderr.txt";
      posix_spawn_file_actions_addopen(&actions, fd, (directory / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The test runner may block signals; the child must start with a clean mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    m_started = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argp.data(), envp.data()) == 0;
    m_exited = false;
    m_status = -1;
    if (m_started) child_registry::add(m_pid);
    // Neither end stays here: the child holds the only writing end, and
    // nothing reads.
    for (const int end : pipeEnds)
      if (end >= 0) close(end);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }

  bool started() const { return m_started; }
  pid_t pid() const { return m_pid; }
  std::string out() const { return readWholeFile(m_directory / "stdout.txt"); }
  std::string err() const { return readWholeFile(m_directory / "stderr.txt"); }

  bool waitForStdout(const std::string& text) {
    return waitFor([&] { return out().find(text) != std::string::npos; });
  }

  bool waitForStderr(const std::string& text) {
    return waitFor([&] { return err().find(text) != std::string::npos; });
  }

  // The raw wait status, or -1 when the process did not end in time, was
  // never started, or can't be waited for (ECHILD: it is not, or no longer,
  // our child, so it would never be seen ending). The status of an ended
  // child is kept: a second call answers it at once.
  int waitForExit() {
    if (!m_started) return -1;  // waitpid(-1) would reap any child of the test
    if (m_exited) return m_status;
    int status = -1;
    bool gone = false;
    const bool ended = waitFor([&] {
      const pid_t result = waitpid(m_pid, &status, WNOHANG);
      gone = result == -1 && errno == ECHILD;
      return result == m_pid || gone;
    });
    if (!ended) return -1;
    m_exited = true;
    m_status = gone ? -1 : status;
    child_registry::remove(m_pid);
    return m_status;
  }

  // The exit code once the process has ended normally, or -1.
  int waitForExitCode() {
    const int status = waitForExit();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Signals the process and returns its exit code (-1 when it did not exit normally).
  int stopWith(int signal) {
    // kill(-1) would signal every process of the user.
    if (m_started && !m_exited) kill(m_pid, signal);
    return waitForExitCode();
  }

  // Polls `condition` until it holds or the patience runs out.
  template <typename Condition>
  static bool waitFor(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + patience(kPatience);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

 private:
  static bool isSanitizerOptions(const char* entry) {
    for (const char* name : kSanitizerOptionNames) {
      const size_t length = std::strlen(name);
      if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
    }
    return false;
  }

  std::filesystem::path m_directory;
  pid_t m_pid = -1;
  bool m_started = false;
  bool m_exited = false;
  int m_status = -1;  // the wait status once m_exited
};
