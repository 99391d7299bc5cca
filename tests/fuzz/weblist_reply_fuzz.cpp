// The server-list announcer's reader of reply datagrams: the whole input as
// one datagram, also cut to the 32 bytes the exchange accepts. A parsed
// reply must describe the datagram it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "weblist/weblist_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Korvalink3WebList::Reply;
  for (size_t length : {size, size < Korvalink3WebList::kMaxReplyBytes ? size : Korvalink3WebList::kMaxReplyBytes}) {
    Reply reply;
    if (!Korvalink3WebList::parseReply(data, length, reply)) continue;
    // Only a datagram starting with 01 and long enough for its fields.
    if (length < 5 || data[0] != 1) std::abort();
    if (reply.requestId != static_cast<uint16_t>(data[1] | data[2] << 8) || reply.status != data[3]) std::abort();
    if (reply.status == 1 && length < 8) std::abort();
  }
  return 0;
}
