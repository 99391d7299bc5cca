#pragma once
// A program run inside a detached tmux window of a chosen size, driven by
// send-keys and read back by capture-pane, as a user at a terminal would.
// Each session runs on a tmux server of its own and ends it at the end.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_process.h"
#include "ssh_client.h"
#include "support/command_output.h"

class TmuxSession {
 public:
  TmuxSession(const std::string& command, int width, int height)
      : m_Socket("kl3test-" + std::to_string(::getpid()) + "-" + std::to_string(nextId()++)) {
    // The pane stays after the program ends, so its last words can be read.
    run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
        shellQuoted(command + "; echo '[ended]'; sleep 120"));
  }
  ~TmuxSession() { run("kill-server"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Key names as tmux knows them ("Enter", "Tab", "C-r", "Up").
  void keys(const std::vector<std::string>& names) {
    std::string args;
    for (const std::string& name : names) args += " " + shellQuoted(name);
    run("send-keys -t 0" + args);
  }
  void type(const std::string& text) { run("send-keys -t 0 -l " + shellQuoted(text)); }
  void resize(int width, int height) {
    run("resize-window -t 0 -x " + std::to_string(width) + " -y " + std::to_string(height));
  }
  // The visible screen, one line per row, trailing blanks removed.
  std::string screen() const { return output("capture-pane -p -t 0"); }
  // The last row that holds anything.
  std::string lastLine() const {
    std::string text = screen();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
  }
  bool waitForScreen(const std::string& text) const {
    return ServerProcess::waitFor([&] { return screen().find(text) != std::string::npos; });
  }
  bool waitForLastLine(const std::string& text) const {
    return ServerProcess::waitFor([&] { return lastLine() == text; });
  }

 private:
  static std::atomic<int>& nextId() {
    static std::atomic<int> id{0};
    return id;
  }
  std::string base() const { return "tmux -L " + m_Socket + " -f /dev/null "; }
  void run(const std::string& args) const {
    const std::string command = base() + args + " >/dev/null 2>&1";
    (void)std::system(command.c_str());
  }
  std::string output(const std::string& args) const { return commandOutput(base() + args + " 2>/dev/null"); }

  std::string m_Socket;
};
