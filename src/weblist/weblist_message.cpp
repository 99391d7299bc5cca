/*
 * Builds the request datagrams the exchange thread sends and reads the replies. Both directions
 * start with a byte 1 and the request id, by which the thread pairs a reply with the request in
 * flight.
 */
#include "weblist/weblist_message.h"

#include "lookup/io_buffer.h"
#include "lookup/kl3a_exceptions.h"

namespace Korvalink3WebList {

std::vector<uint8_t> buildRequest(const Message& message, uint16_t requestId, uint32_t publicAddress) {
  IOBuffer buffer;
  buffer.reserve(1024);
  buffer.writeByte(1);
  buffer.writeU16(requestId);
  buffer.writeByte(static_cast<uint8_t>(message.kind));
  if (message.kind == Message::kAddressQuery) return buffer.bytes();
  buffer.writeU32(publicAddress);
  buffer.writeU16(message.port);
  if (message.kind == Message::kAnnounce) {
    buffer.writeU16(message.maxClients);
    buffer.writeU16(message.clientsOnline);
    buffer.writeByte(static_cast<uint8_t>((message.password ? 1 : 0) | (message.createChannels ? 2 : 0)));
    if (message.nameIncluded) {
      buffer.writeString(message.name);
    } else {
      buffer.writeLength(0);
    }
  } else {
    // No count goes with the ports; a full removal of 140 makes 10 + 280 = 290 bytes.
    for (uint16_t port : message.ports) buffer.writeU16(port);
  }
  return buffer.bytes();
}

bool parseReply(const uint8_t* data, size_t length, Reply& reply) {
  IOBuffer buffer;
  buffer.assign(data, length);
  // A KL3AException from a read rejects the datagram, perhaps with reply partly filled, so its
  // fields count only when this returns true.
  try {
    if (buffer.readByte() != 1) return false;
    reply.requestId = buffer.readU16();
    reply.status = buffer.readByte();
    if (reply.status == 1) {
      reply.publicAddress = buffer.readU32();
    } else {
      reply.code = buffer.readByte();
    }
    return true;
  } catch (const KL3AException&) {
    return false;
  }
}

}  // namespace Korvalink3WebList
