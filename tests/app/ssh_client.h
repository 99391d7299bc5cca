#pragma once
// Runs OpenSSH's client against a kl3server under test: sshpass types the
// password (from the SSHPASS variable, never on the command line), the
// user's own ssh settings and known hosts are left out, and whatever the
// client prints comes back with its exit status.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/command_output.h"
#include "support/ssh_test_client.h"
#include "support/temp_dir.h"

struct SshRun {
  int exitCode = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Quotes a text for the shell.
inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The ssh options every test uses: no user configuration, no host key
// checks against files, password only unless `extra` says otherwise.
inline std::string sshCommand(uint16_t port, const std::string& user, const std::string& extra,
                              const std::string& host = "127.0.0.1") {
  return "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
         "-o ConnectTimeout=20 -p " +
         std::to_string(port) + " " + extra + " " + shellQuoted(user) + "@" + host;
}

// `input` is fed to ssh's standard input; `environment` is put before the
// command (as "TERM=xterm"). Without a password ssh asks SSH_ASKPASS, which
// `environment` then names. `host` is the server's address.
inline SshRun runSsh(const std::string& password, uint16_t port, const std::string& user, const std::string& extra,
                     const std::string& input, const std::string& environment = "", const std::string& tail = "",
                     const std::string& host = "127.0.0.1") {
  TempDir scratch;
  const std::filesystem::path in = scratch.path() / "in";
  const std::filesystem::path out = scratch.path() / "out";
  const std::filesystem::path err = scratch.path() / "err";
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  const std::string typist = password.empty() ? "" : "sshpass -e ";
  const std::string command = "SSHPASS=" + shellQuoted(password) + " " + environment + " timeout 60 " + typist +
                              sshCommand(port, user, extra, host) + " " + tail + " <" + in.string() + " >" +
                              out.string() + " 2>" + err.string();
  SshRun run;
  const int status = std::system(command.c_str());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = readWholeFile(out);
  run.errors = readWholeFile(err);
  return run;
}

// The host key the server at `port` presents, as ssh-keyscan prints it.
inline std::string scanHostKey(uint16_t port) {
  return commandOutput("ssh-keyscan -t rsa -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
}

// A password login with libssh's client, which sends any user name as it
// is (OpenSSH's client refuses names with quotes or blanks itself): the
// result of ssh_userauth_password, or -100 when no connection was made.
inline int libsshPasswordLogin(uint16_t port, const std::string& user, const std::string& password) {
  SshTestClient client(port, user);
  return client.connected ? client.login(password) : -100;
}
