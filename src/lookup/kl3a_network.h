#pragma once
// Address conversions of the instance's outgoing network code. Only numeric
// addresses are resolved: no name lookup ever leaves the machine.
//
// Threads: no state; callable from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KL3ANetwork {

// The numeric address and port texts as a socket address; false (after an
// ERROR line) when they are not numeric.
bool ResolveHostName(const std::string& host, const std::string& port, sockaddr_storage& address);
// The address bytes (4 or 16, network order) and the port; false for other
// address families.
bool SockAddrToBinaryIPAndPort(const sockaddr_storage& address, std::vector<uint8_t>& ip, uint16_t& port);

}  // namespace KL3ANetwork
