#pragma once
// A blocking SSH client on libssh for the transport and end-to-end tests: it
// connects to a loopback port, logs in with a password (libssh sends any
// user name as it is), opens one session channel with or without a
// pseudo-terminal, and reads and writes channel data.

#include <libssh/libssh.h>

#include <chrono>
#include <string>

class SshTestClient {
 public:
  SshTestClient(uint16_t port, const std::string& user = "serveradmin") : m_Session(ssh_new()) {
    if (m_Session == nullptr) return;
    unsigned int portValue = port;
    long timeout = 20;
    bool processConfig = false;
    ssh_options_set(m_Session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(m_Session, SSH_OPTIONS_PORT, &portValue);
    ssh_options_set(m_Session, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(m_Session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(m_Session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    connected = ssh_connect(m_Session) == SSH_OK;
  }
  ~SshTestClient() {
    if (m_Channel != nullptr) ssh_channel_free(m_Channel);
    if (m_Session == nullptr) return;
    ssh_disconnect(m_Session);
    ssh_free(m_Session);
  }
  SshTestClient(const SshTestClient&) = delete;
  SshTestClient& operator=(const SshTestClient&) = delete;

  int login(const std::string& password) { return ssh_userauth_password(m_Session, nullptr, password.c_str()); }

  // Opens the channel; a terminal type asks for a pseudo-terminal first.
  // True when the shell was granted.
  bool shell(const std::string& terminal = "", int width = 80, int height = 24) {
    m_Channel = ssh_channel_new(m_Session);
    if (ssh_channel_open_session(m_Channel) != SSH_OK) return false;
    if (!terminal.empty())
      ptyGranted = ssh_channel_request_pty_size(m_Channel, terminal.c_str(), width, height) == SSH_OK;
    return ssh_channel_request_shell(m_Channel) == SSH_OK;
  }
  bool exec(const std::string& command) {
    m_Channel = ssh_channel_new(m_Session);
    if (ssh_channel_open_session(m_Channel) != SSH_OK) return false;
    return ssh_channel_request_exec(m_Channel, command.c_str()) == SSH_OK;
  }

  bool send(const std::string& bytes) {
    return ssh_channel_write(m_Channel, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  void resize(int width, int height) { ssh_channel_change_pty_size(m_Channel, width, height); }

  // Reads until `text` was received after what was read before, or the
  // channel ends, or 20 s pass; everything read is kept in `received`.
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::size_t from = m_Checked;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t at = received.find(text, from);
      if (at != std::string::npos) {
        m_Checked = at + text.size();
        return true;
      }
      if (!readSome(100)) return false;
    }
    return false;
  }
  // One read of at most `ms` milliseconds; false once the channel ended.
  bool readSome(int ms) {
    char buffer[4096];
    const int n = ssh_channel_read_timeout(m_Channel, buffer, sizeof buffer, 0, ms);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    return n >= 0 && !(n == 0 && ssh_channel_is_eof(m_Channel));
  }
  // The exit status the server sent for the channel (-1: none).
  int exitStatus() { return ssh_channel_get_exit_status(m_Channel); }
  // True when the channel or the connection ended within 20 s.
  bool waitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
      if (!readSome(100)) return true;
    return false;
  }

  bool connected = false;
  bool ptyGranted = false;
  std::string received;

 private:
  ssh_session m_Session;
  ssh_channel m_Channel = nullptr;
  std::size_t m_Checked = 0;
};
