// The pure parts of the server-list announcer: request datagrams, replies,
// the local-address choice and the merging of removals in the queue.

#include <gtest/gtest.h>

#include "support/hex.h"
#include "weblist/client_server_process.h"
#include "weblist/weblist_announcer.h"
#include "weblist/weblist_message.h"

namespace {
using Korvalink3WebList::Message;

// Drops spaces and lowers the letters, so expected datagrams can be grouped by field and still
// compare equal to toHex output: "01 FFFF 01" becomes "01ffff01". Any other character passes
// through unchanged.
std::string hex(std::string_view spaced) {
  std::string out;
  for (char c : spaced)
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Numbers travel low byte first: port 9987 is 0x2703 and appears as 0327, 32 clients as 2000. The
// fourth byte of a request is its kind, 01 to 04.
TEST(WebListRequest, BuildsEveryKind) {
  Message query;
  Message announce;
  announce.kind = Message::kAnnounce;
  announce.port = 9987;
  announce.maxClients = 32;
  // 258 is 0x0102, two different bytes, so a swapped byte order would show up in the expected
  // 0201.
  announce.clientsOnline = 258;
  announce.password = true;
  announce.name = "abc";
  // The plain announce also has the name "abc", but without nameIncluded it ends in length 00.
  // This copy ends in 03 616263, and createChannels raises its flag byte from 01 to 03.
  Message withName = announce;
  withName.nameIncluded = true;
  withName.createChannels = true;
  Message removal;
  removal.kind = Message::kRemoval;
  removal.port = 9987;
  // The message's own port is listed here again, so 0327 appears twice in the expected bytes: once
  // from port, once from ports.
  removal.ports = {9987, 9988};
  Message shutdown = removal;
  shutdown.kind = Message::kShutdownRemoval;

  struct Case {
    const Message& message;
    uint16_t id;
    std::string expected;
  };
  const Case cases[] = {
      {query, 1, "01 0100 01"},
      {query, 0xFFFF, "01 FFFF 01"},
      {announce, 2, "01 0200 02 7F000001 0327 2000 0201 01 00"},
      {withName, 2, "01 0200 02 7F000001 0327 2000 0201 03 03616263"},
      {removal, 5, "01 0500 03 7F000001 0327 0327 0427"},
      {shutdown, 6, "01 0600 04 7F000001 0327 0327 0427"},
  };
  for (const Case& c : cases) {
    // The public address is written as its bytes arrived: 7F 00 00 01.
    EXPECT_EQ(toHex(buildRequest(c.message, c.id, 0x0100007F)), hex(c.expected)) << c.expected;
  }
}

TEST(WebListReply, ParsesStatusesAndRefusesBadDatagrams) {
  struct Case {
    std::string bytes;
    bool ok;
    uint16_t id;
    uint8_t status;
    uint32_t address;
    uint8_t code;
  };
  const Case cases[] = {
      {"01 0100 01 7F000001", true, 1, 1, 0x0100007F, 0},
      {"01 0300 02 07", true, 3, 2, 0, 7},
      {"01 0300 02 07 FFFF", true, 3, 2, 0, 7},  // trailing bytes are ignored
      {"02 0100 01 7F000001", false, 0, 0, 0, 0},
      {"01 0100 01 7F0000", false, 0, 0, 0, 0},
      {"01 0300 02", false, 0, 0, 0, 0},
      {"01 03", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = fromHex(hex(c.bytes));
    // A new Reply per case keeps an earlier datagram's values out; the status 2 rows rely on this
    // when they expect address 0.
    Korvalink3WebList::Reply reply;
    ASSERT_EQ(parseReply(bytes.data(), bytes.size(), reply), c.ok) << c.bytes;
    // For a refused datagram only the return value is checked, so the zeros in those rows are
    // never compared.
    if (!c.ok) continue;
    EXPECT_EQ(reply.requestId, c.id);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.publicAddress, c.address);
    EXPECT_EQ(reply.code, c.code);
  }
}

TEST(WebListLocalAddress, FirstIpv4OutsideLoopback) {
  struct Case {
    std::string ip;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"::1, 127.0.0.1, 10.0.0.5", "10.0.0.5"},
      {"", "0.0.0.0"},
      {"::1", std::nullopt},
      {"0.0.0.0, ::", "0.0.0.0"},
      {" 192.0.2.7 ,10.0.0.5", "192.0.2.7"},
      {"127.0.0.2", std::nullopt},
      {"host.example, ::ffff:10.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Korvalink3WebList::chooseLocalAddress(c.ip), c.chosen) << c.ip;
}

// Leaves ports empty; queueMessage fills it, as the checks on the queued entries show.
Message removalOf(uint16_t port, uint8_t index = 0) {
  Message message;
  message.kind = Message::kRemoval;
  message.port = port;
  message.connectionIndex = index;
  return message;
}

// Ports 1 to 140 share the first entry and 141 opens a second. Port 500 on connection 1 and the
// announce take one each, which makes four.
TEST(WebListQueue, RemovalsMergeUpTo140PerConnectionAndKind) {
  Korvalink3WebList::ClientServerProcessDetails::Shared shared;
  for (uint16_t port = 1; port <= 141; ++port) shared.queueMessage(removalOf(port));
  shared.queueMessage(removalOf(500, 1));
  Message announce;
  announce.kind = Message::kAnnounce;
  shared.queueMessage(announce);
  ASSERT_EQ(shared.queue.size(), 4u);
  EXPECT_EQ(shared.queue[0].ports.size(), 140u);
  EXPECT_EQ(shared.queue[0].port, 1);
  EXPECT_EQ(shared.queue[0].ports.front(), 1);
  EXPECT_EQ(shared.queue[0].ports.back(), 140);
  EXPECT_EQ(shared.queue[1].ports, std::vector<uint16_t>{141});
  EXPECT_EQ(shared.queue[2].ports, std::vector<uint16_t>{500});
  EXPECT_EQ(shared.queue[2].connectionIndex, 1);
  EXPECT_EQ(shared.queue[3].kind, Message::kAnnounce);

  // Once stopping, removals become removals at shutdown and nothing else
  // is queued.
  shared.stopping = true;
  // Port 7 gets an entry of its own, although queue[1] belongs to the same connection and holds
  // just one port.
  shared.queueMessage(removalOf(7));
  // This announce is dropped: the size goes from 4 to 5, not 6.
  shared.queueMessage(announce);
  ASSERT_EQ(shared.queue.size(), 5u);
  EXPECT_EQ(shared.queue[4].kind, Message::kShutdownRemoval);
  EXPECT_EQ(shared.queue[4].ports, std::vector<uint16_t>{7});
}

}  // namespace
