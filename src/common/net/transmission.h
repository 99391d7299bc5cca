#pragma once
// The send side of the client protocol: one datagram out through the socket a
// connection talks on.

#include <cstdint>
#include <memory>

#include "common/packet/endpoint.h"

class GenericSocketData;
class OutgoingPacket;

class Transmission {
 public:
  virtual ~Transmission() = default;
  // Sends the packet's bytes as one datagram to `peer` through `socketData`
  // and destroys the packet, whatever the outcome. Runs on the caller's
  // thread; concurrent sends are allowed.
  virtual void send(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& socketData,
                    const PeerEndpoint& peer) = 0;
  // Bytes of IP and UDP header counted per datagram in traffic statistics.
  virtual int32_t getPacketOverhead() const = 0;
};
