#pragma once
// The local addresses the file-transfer port listens on, and the `ip` value
// of the transfer-start notifications chosen from them for one client.
//
// Threads: plain values; the list is written once before the service's I/O
// thread starts and only read afterwards.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace filetransfer {

enum AddressKind : int { kUnspecified = 0, kLoopback = 1, kLinkLocal = 2, kOtherAddress = 3 };

struct ListenEndpoint {
  int kind = kOtherAddress;
  int family = 1;  // 1 IPv4, 2 IPv6
  std::string text;
  boost::asio::ip::address address;
};

int classifyAddress(const boost::asio::ip::address& address);
ListenEndpoint makeListenEndpoint(const boost::asio::ip::address& address);
// Dotted IPv4, or IPv6 in brackets, then ":" and the port.
std::string endpointText(const boost::asio::ip::address& address, uint16_t port);

// The addresses a client should connect to, joined by ","; empty when the
// client can use the address it already talks to (the port listens on the
// unspecified address of its family, or on the address its voice packets
// arrive at), or when no listener suits it.
std::string formatListenAddresses(const std::vector<ListenEndpoint>& endpoints, const boost::asio::ip::address& client,
                                  const boost::asio::ip::address& server);

// The listen addresses sorted (family, then bytes) without duplicates.
std::vector<std::string> sortedListenAddresses(const std::vector<ListenEndpoint>& endpoints);

}  // namespace filetransfer
