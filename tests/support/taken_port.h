#pragma once
// A TCP port held by the test: a socket bound to 127.0.0.1 at a port the
// kernel chose, closed on destruction. Listening, it is a port in use for a
// server that wants it; not listening, a port where every connection is
// refused, for a client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class TakenPort {
 public:
  explicit TakenPort(bool listening = true) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listening && listen(m_fd, 1) != 0) ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (m_fd >= 0) close(m_fd);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  // 0 when no port could be taken.
  uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};
