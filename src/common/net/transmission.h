#pragma once
// The send side of the client protocol: one datagram out through the socket a
// connection talks on.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/packet/endpoint.h"

class GenericSocketData;
class OutgoingPacket;

// One datagram of a batch: a packet the caller keeps until the batch is
// sent, the socket it leaves through and where it goes.
struct OutgoingDatagram {
  OutgoingPacket* packet = nullptr;
  GenericSocketData* socketData = nullptr;
  const PeerEndpoint* peer = nullptr;
};

class Transmission {
 public:
  virtual ~Transmission() = default;
  // Sends the packet's bytes as one datagram to `peer` through `socketData`
  // and destroys the packet, whatever the outcome. Runs on the caller's
  // thread; concurrent sends are allowed.
  virtual void send(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& socketData,
                    const PeerEndpoint& peer) = 0;
  // Sends the datagrams in their order, as send would one by one, in as few
  // system calls as the sockets allow; the packets stay the caller's.
  virtual void sendBatch(const OutgoingDatagram* datagrams, size_t count) = 0;
  // Bytes of IP and UDP header counted per datagram in traffic statistics.
  virtual int32_t getPacketOverhead() const = 0;
};
