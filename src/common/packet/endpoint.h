#pragma once
// Addresses a packet carries: the peer's UDP endpoint and the local address a
// datagram arrived on (which replies use as their source address).

#include <netinet/in.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>

using PeerEndpoint = boost::asio::ip::udp::endpoint;

// The local side of a received datagram as the kernel reported it through
// IP_PKTINFO or IPV6_PKTINFO.
struct LocalPacketInfo {
  bool isIpv6 = false;
  in_addr v4{};          // the local address (ipi_spec_dst when sending)
  in6_addr v6{};         // the local IPv6 address
  uint32_t ifIndex = 0;  // interface index (IPv6 sends it back)

  bool operator==(const LocalPacketInfo& o) const {
    return isIpv6 == o.isIpv6 && ifIndex == o.ifIndex && std::memcmp(&v4, &o.v4, sizeof v4) == 0 &&
           std::memcmp(&v6, &o.v6, sizeof v6) == 0;
  }
};
