#pragma once
// The list service of the server-list tests: a UDP socket on port 2010 of a
// loopback address that receives the announcer's requests and answers them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

// Hex text of spaced, any-case hex ("01 0100 01" -> "01010001").
inline std::string hex(std::string_view spaced) {
  std::string out;
  for (char c : spaced)
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A UDP socket bound on `address`:`port`, -1 when that is taken.
inline int bindUdp(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The list service: receives requests and answers them.
class FakeList {
 public:
  explicit FakeList(const char* host) : m_Fd(bindUdp(host, 2010)) {}
  ~FakeList() { close(m_Fd); }
  bool ready() const { return m_Fd >= 0; }

  // The next request as hex, "" when none comes within `waitMs`.
  std::string receive(int waitMs = 5000) {
    pollfd item{m_Fd, POLLIN, 0};
    if (poll(&item, 1, waitMs) <= 0) return "";
    uint8_t buffer[2048];
    socklen_t length = sizeof(m_From);
    const ssize_t got = recvfrom(m_Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&m_From), &length);
    if (got < 4) return "";
    m_LastId = static_cast<uint16_t>(buffer[1] | buffer[2] << 8);
    return toHex(std::vector<uint8_t>(buffer, buffer + got));
  }
  uint16_t fromPort() const { return ntohs(m_From.sin_port); }
  uint16_t lastId() const { return m_LastId; }

  void replyHex(std::string_view spaced) {
    const std::vector<uint8_t> bytes = fromHex(hex(spaced));
    sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_From), sizeof(m_From));
  }
  void reply(uint8_t status, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> bytes{1, static_cast<uint8_t>(m_LastId), static_cast<uint8_t>(m_LastId >> 8), status};
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_From), sizeof(m_From));
  }
  // The public address 127.0.0.1, or a plain "done" (status 0).
  void replyAddress() { reply(1, {0x7F, 0, 0, 1}); }
  void replyDone() { reply(0, {0}); }

 private:
  int m_Fd;
  sockaddr_in m_From{};
  uint16_t m_LastId = 0;
};
