/*
 * Wraps the system's address and socket calls so that callers get plain results. A connection is
 * built by resolving an address, then Socket, an optional Bind and Connect, after which Send and
 * Recv move single datagrams. Failed socket calls go through logFailure, which reads errno and so
 * has to run before another call can change it. The state held here is g_NameResolver, which the
 * full ResolveHostName uses and the numeric one bypasses.
 */
#include "lookup/kl3a_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "log/log.h"

namespace KL3ANetwork {
namespace {
// Atomic, so that setNameResolver may swap it while another thread is resolving.
std::atomic<NameResolver> g_NameResolver{getaddrinfo};

void logFailure(const std::string& what) { logMessage(what + " failed error: " + lastErrorText(), LOG_ERROR, "", 0); }

// Bind and Connect need the size of the actual family's structure, not of the whole storage.
// Whatever is not IPv6 is sized as IPv4.
socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int32_t familyOf(int af) {
  if (af == AF_INET) return kFamilyIPv4;
  if (af == AF_INET6) return kFamilyIPv6;
  logMessage("invalid AF family passed to KL3ANetwork::AfToIPFamily " + std::to_string(af), LOG_CRITICAL, "", 0);
  return 0;
}
}  // namespace

void setNameResolver(NameResolver resolver) { g_NameResolver = resolver != nullptr ? resolver : getaddrinfo; }

std::string lastErrorText() {
  // Copied first, because building the text could itself change errno.
  const int code = errno;
  return std::to_string(code) + " (" + std::generic_category().message(code) + ")";
}

bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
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

bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address, int32_t& family) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (host.empty()) hints.ai_flags = AI_PASSIVE;
  // getaddrinfo takes null, not an empty string, as a missing host or service. It refuses both
  // being null; KL3AAddress::resolve rules that case out beforehand.
  const char* node = host.empty() ? nullptr : host.c_str();
  const char* service = port.empty() ? nullptr : port.c_str();
  addrinfo* found = nullptr;
  int result = g_NameResolver.load()(node, service, &hints, &found);
  if (result != 0) {
    // The second try changes the family and keeps the other hints. A first failure is not logged;
    // the line below appears when both tries fail.
    hints.ai_family = AF_INET;
    result = g_NameResolver.load()(node, service, &hints, &found);
  }
  if (result != 0) {
    // getaddrinfo reports through its return value and uses errno just for EAI_SYSTEM, so the log
    // line carries both. errno is taken before the message is put together.
    const std::string socketError = lastErrorText();
    logMessage("KL3ANetwork::ResolveHostName failed error: " + std::to_string(result) + " (" + gai_strerror(result) +
                   ") " + socketError,
               LOG_ERROR, "", 0);
    return false;
  }
  if (found == nullptr) {
    logMessage("KL3ANetwork::ResolveHostName failed, no appropriate field found", LOG_ERROR, "", 0);
    return false;
  }
  std::memset(&address, 0, sizeof(address));
  // The bound keeps the copy inside the storage, and the bytes after a shorter address stay zero
  // from the memset.
  std::memcpy(&address, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof(address)));
  family = familyOf(found->ai_family);
  // The list owns ai_addr, so it can be released only after the address and family have been taken
  // out.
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

// The family 0 that familyOf gives for an unknown address ends in the error branch here. socketOut
// is written on success only, and the caller then owns the descriptor.
bool Socket(int32_t family, int& socketOut) {
  int af = 0;
  if (family == kFamilyIPv4) {
    af = AF_INET;
  } else if (family == kFamilyIPv6) {
    af = AF_INET6;
  } else {
    logMessage("KL3ANetwork::IPFamilyToAf SHOULD NOT REACH THIS", LOG_CRITICAL, "", 0);
    return false;
  }
  // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec.
  const int created = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (created < 0) {
    logFailure("KL3ANetwork::Socket");
    return false;
  }
  socketOut = created;
  return true;
}

bool setSocketReceiveBuffer(int socket, int bytes) {
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0) return true;
  logFailure("KL3ANetwork::setSocketReceiveBuffer");
  return false;
}

bool setSocketNoneBlocking(int socket) {
  // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
  // alone would drop the others.
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0) return true;
  logFailure("KL3ANetwork::setSocketNoneBlocking");
  return false;
}

bool Bind(int socket, const sockaddr_storage& address) {
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) == 0) return true;
  logFailure("KL3ANetwork::Bind");
  return false;
}

bool Connect(int socket, const sockaddr_storage& address, bool& connectedNow) {
  connectedNow = false;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) == 0) {
    connectedNow = true;
    return true;
  }
  // Not a failure on a non-blocking socket: the connect is still under way. connectedNow stays
  // false to tell the caller so.
  if (errno == EINPROGRESS || errno == EWOULDBLOCK) return true;
  logFailure("KL3ANetwork::Connect");
  return false;
}

bool GetSockName(int socket, sockaddr_storage& address) {
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) return true;
  logFailure("KL3ANetwork::GetSockName");
  return false;
}

bool Recv(int socket, uint8_t* buffer, size_t capacity, size_t& length, bool& closed, bool& wouldBlock) {
  length = 0;
  closed = false;
  wouldBlock = false;
  // MSG_TRUNC reports the datagram's real size, so a longer one is refused
  // instead of being cut silently.
  const ssize_t received = ::recv(socket, buffer, capacity, MSG_TRUNC);
  if (received < 0) {
    // An empty queue is the normal case for a non-blocking socket, so it is flagged but not
    // logged.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wouldBlock = true;
      return false;
    }
    logFailure("KL3ANetwork::Recv");
    return false;
  }
  // With a capacity of 1500, a datagram of 2000 bytes makes recv return 2000 although only 1500
  // were stored. The call itself succeeded, so errno is set by hand for logFailure to print.
  if (static_cast<size_t>(received) > capacity) {
    errno = EMSGSIZE;
    logFailure("KL3ANetwork::Recv");
    return false;
  }
  if (received == 0) {
    closed = true;
    return false;
  }
  length = static_cast<size_t>(received);
  return true;
}

int Send(int socket, const uint8_t* data, size_t length) {
  // MSG_NOSIGNAL turns a possible SIGPIPE, which would end the process by default, into an
  // ordinary error.
  const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // These states pass by themselves, so they yield 0 without a log line. The datagram was not
  // queued; sending it again is up to the caller.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
  logFailure("KL3ANetwork::Send");
  return -1;
}

void Close(int socket) {
  // The check lets callers pass -1 for a socket they never opened or have already closed.
  if (socket >= 0) ::close(socket);
}

}  // namespace KL3ANetwork
