#pragma once
// The socket functions of the instance's outgoing network code: address
// conversions (also used by the country lookup) and the non-blocking UDP
// calls of the server-list announcer. Failures are results, logged at ERROR
// on an empty channel with the system's error number and text.
//
// Threads: no state; callable from any thread.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KL3ANetwork {

// Address families of the address record.
constexpr int32_t kFamilyIPv4 = 1;
constexpr int32_t kFamilyIPv6 = 2;

// The numeric address and port texts as a socket address; false (after an
// ERROR line) when they are not numeric. Client addresses go through this
// one, so no name lookup is ever made for them.
bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address);
// Full resolution of a host name (empty host: the passive "any" address;
// empty port: no service), any family first, then IPv4 only. The first
// result wins; `family` is kFamilyIPv4, kFamilyIPv6 or 0 for another one.
bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address, int32_t& family);
// The name lookup behind the full resolution, getaddrinfo's form; results
// are released with freeaddrinfo. Tests put in one that fails, so that no
// query leaves the machine; nullptr restores getaddrinfo.
using NameResolver = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void setNameResolver(NameResolver resolver);
// The address bytes (4 or 16, network order) and the port; false for other
// address families.
bool SockAddrToBinaryIPAndPort(const sockaddr_storage& address, std::vector<uint8_t>& ip, uint16_t& port);

// A datagram socket of kFamilyIPv4 or kFamilyIPv6.
bool Socket(int32_t family, int& socketOut);
bool setSocketReceiveBuffer(int socket, int bytes);
bool setSocketNoneBlocking(int socket);
bool Bind(int socket, const sockaddr_storage& address);
// A connect that would block counts as success with `connectedNow` false.
bool Connect(int socket, const sockaddr_storage& address, bool& connectedNow);
bool GetSockName(int socket, sockaddr_storage& address);
// One datagram of at most `capacity` bytes. A longer one is refused as a
// receive error (EMSGSIZE) instead of being cut. Success when length > 0.
bool Recv(int socket, uint8_t* buffer, size_t capacity, size_t& length, bool& closed, bool& wouldBlock);
// Bytes sent; 0 when the socket would block or has no buffer space; -1 on
// other errors (logged).
int Send(int socket, const uint8_t* data, size_t length);
void Close(int socket);

// The system's last socket error as "number (text)".
std::string lastErrorText();

}  // namespace KL3ANetwork
