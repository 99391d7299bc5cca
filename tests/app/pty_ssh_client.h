#pragma once
// OpenSSH's client on a pseudo-terminal the test holds, as a user's terminal
// would hold it: typing goes to the terminal's input, a window change is a
// new terminal size (ssh hears of it by SIGWINCH and tells the server), and
// what ssh prints is read only when the test reads it. A terminal nobody
// reads is a client that stops taking the server's output. The password
// comes from an askpass script reading it from the environment.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ssh_client.h"
#include "support/temp_dir.h"

class PtySsh {
 public:
  PtySsh(const std::string& password, uint16_t port, int width, int height) {
    const std::filesystem::path askpass = m_Scratch.path() / "askpass";
    {
      std::ofstream script(askpass);
      script << "#!/bin/sh\nprintf '%s\\n' \"$KL3_TEST_SSH_PASSWORD\"\n";
    }
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(width);
    size.ws_row = static_cast<unsigned short>(height);
    m_Pid = forkpty(&m_Master, nullptr, nullptr, &size);
    if (m_Pid == 0) {
      setenv("TERM", "xterm", 1);
      setenv("KL3_TEST_SSH_PASSWORD", password.c_str(), 1);
      setenv("SSH_ASKPASS", askpass.c_str(), 1);
      setenv("SSH_ASKPASS_REQUIRE", "force", 1);
      setenv("DISPLAY", "none", 1);
      const std::string command = "exec " + sshCommand(port, "serveradmin", "-tt");
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_Master >= 0) fcntl(m_Master, F_SETFL, fcntl(m_Master, F_GETFL) | O_NONBLOCK);
  }
  ~PtySsh() {
    end();
    if (m_Master >= 0) close(m_Master);
  }
  PtySsh(const PtySsh&) = delete;
  PtySsh& operator=(const PtySsh&) = delete;

  bool started() const { return m_Pid > 0 && m_Master >= 0; }

  // Types the bytes; waits while the terminal's input is full (ssh reads it
  // as the server takes it). False when ssh is gone.
  bool type(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(m_Master, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd ready{m_Master, POLLOUT, 0};
      if (::poll(&ready, 1, 20000) <= 0) return false;
    }
    return true;
  }
  // A new window size; the kernel tells ssh with SIGWINCH.
  void resize(int width, int height) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(width);
    size.ws_row = static_cast<unsigned short>(height);
    ioctl(m_Master, TIOCSWINSZ, &size);
  }
  // Reads what ssh printed so far into `screen`; false once it is gone.
  bool drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(m_Master, buffer, sizeof buffer);
      if (n > 0) {
        screen.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
  // Reads until `text` appears in what was printed (from `from` on).
  bool readUntil(const std::string& text, std::size_t from = 0) {
    return ChildProcess::waitFor([&] {
      drain();
      return screen.find(text, from) != std::string::npos;
    });
  }
  // Ends ssh, which closes its connection.
  void end() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGTERM);
    // ECHILD: already reaped, so nothing is left to wait for.
    const auto gone = [&] {
      const pid_t result = waitpid(m_Pid, nullptr, WNOHANG);
      return result == m_Pid || (result == -1 && errno == ECHILD);
    };
    if (!ChildProcess::waitFor(gone)) {
      kill(m_Pid, SIGKILL);
      waitpid(m_Pid, nullptr, 0);
    }
    m_Pid = -1;
  }

  std::string screen;

 private:
  TempDir m_Scratch;
  int m_Master = -1;
  pid_t m_Pid = -1;
};

// The resident memory of process `pid` in KiB, 0 when unknown.
inline long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
