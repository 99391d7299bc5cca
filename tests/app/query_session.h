#pragma once
// A raw ServerQuery session against a running kl3server, from a chosen
// loopback address: commands with their answers, and notifications waited
// for as they arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_process.h"

// A raw ServerQuery session from a chosen loopback address to the server's.
class QuerySession {
 public:
  QuerySession(uint16_t port, const std::string& fromAddress = "127.0.0.1",
               const std::string& serverAddress = "127.0.0.1") {
    ServerProcess::waitFor([&] {
      if (m_fd >= 0) close(m_fd);
      m_fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
      if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      inet_pton(AF_INET, serverAddress.c_str(), &address.sin_addr);
      return connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_localPort = ntohs(local.sin_port);
    readUntil("\n\r");  // the greeting
    m_received.clear();
  }
  ~QuerySession() {
    if (m_fd >= 0) close(m_fd);
  }
  uint16_t localPort() const { return m_localPort; }

  // Sends one line; returns everything up to and including its result line.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return "<send failed>";
    std::string answer = readUntilResult();
    return answer;
  }
  // The result line of a command.
  std::string result(const std::string& line) { return resultLineOf(command(line)); }
  // Sends the lines in one write, as a client that does not wait for each
  // answer; the result line of each, in order.
  std::vector<std::string> resultsOfOneWrite(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return {"<send failed>"};
    std::vector<std::string> results;
    for (size_t i = 0; i < lines.size(); ++i) results.push_back(resultLineOf(readUntilResult()));
    return results;
  }
  // The data before the result line (without its line end).
  std::string reply(const std::string& line) {
    const std::string all = command(line);
    const size_t at = all.rfind("error id=");
    if (at == std::string::npos || at < 2) return "";
    return all.substr(0, at - 2);
  }
  // Waits for a text in what arrived since the last command or the last text
  // seen; what came up to and including it is used up, so the next call
  // needs a new one.
  bool sees(const std::string& text) {
    readUntil(text);
    const size_t at = m_received.find(text);
    if (at == std::string::npos) return false;
    m_received.erase(0, at + text.size());
    return true;
  }
  // Reads what arrives in the next moment (for texts that must not come).
  std::string drain() {
    pollfd ready{m_fd, POLLIN, 0};
    while (poll(&ready, 1, 300) == 1) {
      char buffer[4096];
      const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      m_received.append(buffer, static_cast<size_t>(got));
    }
    return m_received;
  }
  // True once the server has closed the connection.
  bool closedByServer() {
    return ServerProcess::waitFor([&] {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) return false;
      char buffer[4096];
      const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
      return got <= 0;
    });
  }

 private:
  // The result line at the end of an answer (without its line end).
  static std::string resultLineOf(const std::string& all) {
    const size_t at = all.rfind("error id=");
    return at == std::string::npos ? all : all.substr(at, all.size() - at - 2);
  }
  std::string readUntilResult() {
    std::string answer;
    ServerProcess::waitFor([&] {
      // The result line is the first line that begins with "error id=".
      size_t at = m_received.rfind("error id=", 0) == 0 ? 0 : m_received.find("\n\rerror id=");
      if (at != std::string::npos && at != 0) at += 2;
      if (at != std::string::npos) {
        const size_t end = m_received.find("\n\r", at);
        if (end != std::string::npos) {
          answer = m_received.substr(0, end + 2);
          m_received.erase(0, end + 2);
          return true;
        }
      }
      return !receiveSome();
    });
    return answer;
  }
  void readUntil(const std::string& text) {
    ServerProcess::waitFor([&] { return m_received.find(text) != std::string::npos || !receiveSome(); });
  }
  // False once the connection has ended.
  bool receiveSome() {
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) return true;
    char buffer[4096];
    const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    m_received.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int m_fd = -1;
  uint16_t m_localPort = 0;
  std::string m_received;
};
