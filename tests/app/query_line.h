#pragma once
// A line-oriented raw ServerQuery session against a running kl3server on
// loopback: the greeting is read at connect, each command's answer through
// its result line ("error id=...").

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "server_process.h"
#include "support/traffic_recorder.h"

// A line-oriented ServerQuery session on loopback.
class QueryLine {
 public:
  explicit QueryLine(uint16_t port) {
    // The listener opens a moment after the process starts: try until it answers.
    ServerProcess::waitFor([&] {
      m_fd = connectLoopback(port);
      return m_fd >= 0;
    });
    readThrough("Welcome");
  }
  ~QueryLine() {
    if (m_fd >= 0) close(m_fd);
  }
  QueryLine(const QueryLine&) = delete;
  QueryLine& operator=(const QueryLine&) = delete;
  // Sends one command and returns its answer up to and including the result
  // line ("error id=...").
  std::string command(const std::string& line) {
    send(line);
    return answer();
  }
  // The two halves of command(): the line goes out at once, its answer is
  // read later (another session acts meanwhile).
  void send(const std::string& line) {
    const std::string text = line + "\n";
    m_record.record(text.data(), text.size());
    ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  std::string answer() { return readThrough("error id="); }

 private:
  // Everything received up to the end of the line that holds `marker`.
  std::string readThrough(const std::string& marker) {
    auto complete = [&] {
      const size_t at = m_buffer.find(marker);
      return at == std::string::npos ? std::string::npos : m_buffer.find("\n\r", at);
    };
    ServerProcess::waitFor([&] {
      if (complete() != std::string::npos) return true;
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) {
        char chunk[4096];
        const ssize_t got = recv(m_fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return true;
        m_buffer.append(chunk, static_cast<size_t>(got));
      }
      return false;
    });
    const size_t end = complete();
    if (end == std::string::npos) return std::exchange(m_buffer, "");
    std::string answer = m_buffer.substr(0, end + 2);
    m_buffer.erase(0, end + 2);
    return answer;
  }

  int m_fd = -1;
  std::string m_buffer;
  TrafficRecorder m_record{"query"};  // the lines sent (seeds for the fuzz targets)
};
