#pragma once
// A blocking TCP client of a loopback port (the file-transfer port, in the
// file service's tests and the end-to-end ones): connect, send, half-close,
// read until the peer closes. What it sends is recorded as seeds for the
// fuzz targets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/traffic_recorder.h"

class PortClient {
 public:
  // `source`: the loopback address to connect from (0: any).
  explicit PortClient(uint16_t port, uint32_t source = 0) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // A signal (the fuzzer's timeout alarm) can cut the wait short; the
    // connection goes on and is complete once the socket turns writable.
    if (!m_connected && errno == EINTR) m_connected = finishInterruptedConnect();
    if (!m_connected) m_error = errno;
  }
  ~PortClient() {
    if (m_fd >= 0) close(m_fd);
  }
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  bool connected() const { return m_connected; }
  // The errno of a failed connect; 0 when connected.
  int connectError() const { return m_error; }
  bool send(const std::string& bytes) {
    m_record.record(bytes.data(), std::min<size_t>(bytes.size(), 0xFFFF));
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void closeSending() { shutdown(m_fd, SHUT_WR); }
  void closeNow() {
    close(m_fd);
    m_fd = -1;
  }
  // Everything until the peer closes (or the patience runs out: nullopt).
  std::optional<std::string> readToEnd(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::string data;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      char buffer[16384];
      const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return data;
      data.append(buffer, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  // The next `count` bytes; nullopt when the peer closed or the patience ran
  // out before they came.
  std::optional<std::string> readExactly(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::string data;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (data.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      char buffer[16384];
      const ssize_t n = recv(m_fd, buffer, std::min(sizeof(buffer), count - data.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (data.size() < count) return std::nullopt;
    return data;
  }
  // True when the peer has closed (end of stream or reset) within `patience`.
  bool closedWithin(std::chrono::milliseconds patience) {
    const auto result = readToEnd(patience);
    return result.has_value() && result->empty();
  }

 private:
  bool finishInterruptedConnect() {
    pollfd ready{m_fd, POLLOUT, 0};
    int polled;
    do {
      polled = poll(&ready, 1, 30000);
    } while (polled < 0 && errno == EINTR);
    if (polled != 1) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
  }

  int m_fd = -1;
  bool m_connected = false;
  int m_error = 0;
  TrafficRecorder m_record{"filetransfer"};  // what the client sent (seeds for the fuzz targets)
};
