#pragma once
// Ports held by the test, closed on destruction.
//
// TakenPort: a TCP socket bound to 127.0.0.1 at a port the kernel chose.
// Listening, it is a port in use for a server that wants it; not listening,
// a port where every connection is refused, for a client.
//
// HeldPort: a socket bound to a port the test names, so that a program
// under test finds it in use.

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

class HeldPort {
 public:
  // `type` SOCK_DGRAM or SOCK_STREAM (which then listens); `address` in host
  // order (INADDR_ANY for every address).
  HeldPort(int type, uint16_t port, in_addr_t address = INADDR_LOOPBACK) : m_fd(socket(AF_INET, type, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
              (type != SOCK_STREAM || listen(m_fd, 1) == 0);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool bound() const { return m_bound; }
  // Lets the port go before the object does.
  void release() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};
