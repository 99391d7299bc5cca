#pragma once
// One sent reliable packet waiting for its acknowledgement. The packet
// handler keeps these in its resend list; a connection's acknowledgement
// window refers to them by iterator.

#include <cstdint>
#include <list>
#include <memory>

#include "common/packet/outgoing_packet.h"

class Connection;

struct ResendEntry {
  std::unique_ptr<OutgoingResendingPacket> packet;
  std::weak_ptr<Connection> connection;
  uint64_t sentAtMs = 0;  // steady clock of the latest try
  uint32_t tries = 0;     // 0 for the first send
};

using ResendList = std::list<ResendEntry>;
