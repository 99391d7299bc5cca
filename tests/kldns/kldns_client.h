#pragma once
// A client of the lookup service for the end-to-end tests: connects over
// loopback, sends a request, reads until the service closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

struct LookupReply {
  std::string bytes;
  bool closedByService = false;  // false: no close before the read time-out
};

class LookupClient {
 public:
  // Connects to `port` on 127.0.0.1, or on ::1 when `ipv6`.
  explicit LookupClient(std::uint16_t port, bool ipv6 = false) {
    m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return;
    timeval patience{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    int result = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      result = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      result = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (result != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~LookupClient() {
    if (m_fd >= 0) close(m_fd);
  }
  LookupClient(const LookupClient&) = delete;
  LookupClient& operator=(const LookupClient&) = delete;

  bool connected() const { return m_fd >= 0; }

  bool send(const std::string& bytes) {
    return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything up to the service's close (or a read time-out of 10 s).
  LookupReply readToClose() {
    LookupReply reply;
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        reply.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      reply.closedByService = got == 0 || errno == ECONNRESET;
      return reply;
    }
  }

 private:
  int m_fd = -1;
};

// True when this host has the IPv6 loopback address.
inline bool hostHasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// One request on a connection of its own.
inline LookupReply askLookup(std::uint16_t port, const std::string& request, bool ipv6 = false) {
  LookupClient client(port, ipv6);
  if (!client.connected() || !client.send(request)) return {};
  return client.readToClose();
}
