#include "lookup/kl3a_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "log/log.h"

namespace KL3ANetwork {

bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
    logMessage("ResolveHostName(" + host + ") failed: " + gai_strerror(result), LOG_ERROR, "", 0);
    return false;
  }
  std::memset(&address, 0, sizeof(address));
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return true;
}

bool SockAddrToBinaryIPAndPort(const sockaddr_storage& address, std::vector<uint8_t>& ip, uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
    ip.assign(bytes, bytes + 4);
    port = ntohs(v4.sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
    ip.assign(bytes, bytes + 16);
    port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

}  // namespace KL3ANetwork
