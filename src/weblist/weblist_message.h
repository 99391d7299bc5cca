#pragma once
// One message of the server-list exchange and its request datagram.
//
// Request (little-endian): 01, request id u16, kind; kinds 2-4 then carry
// the connection's public address (4 bytes as the list service sent them),
// the port; an announce adds max clients, clients online, flags (bit 0
// password, bit 1 the default group may create channels) and the LEB128
// name length with the name (length 0 when left out); a removal adds its
// port list (the count is not written).

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalink3WebList {

constexpr uint16_t kListPort = 2010;
constexpr size_t kMaxRemovalPorts = 140;
constexpr size_t kMaxReplyBytes = 32;

struct Message {
  enum Kind : uint32_t { kAddressQuery = 1, kAnnounce = 2, kRemoval = 3, kShutdownRemoval = 4 };
  uint32_t kind = kAddressQuery;
  bool password = false;
  bool createChannels = false;
  uint16_t maxClients = 0;
  uint16_t clientsOnline = 0;
  std::string name;
  std::vector<uint16_t> ports;  // removals: up to kMaxRemovalPorts
  uint16_t port = 0;
  bool nameIncluded = false;
  uint8_t connectionIndex = 0;
};

std::vector<uint8_t> buildRequest(const Message& message, uint16_t requestId, uint32_t publicAddress);

// A reply datagram: 01, the request id, a status; status 1 carries the
// sender's public address, any other one code byte.
struct Reply {
  uint16_t requestId = 0;
  uint8_t status = 0;
  uint32_t publicAddress = 0;
  uint8_t code = 0;
};
// False for a wrong first byte or a datagram too short for its fields.
bool parseReply(const uint8_t* data, size_t length, Reply& reply);

}  // namespace Korvalink3WebList
