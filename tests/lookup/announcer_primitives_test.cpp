// The socket layer and byte buffer of the server-list announcer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lookup/io_buffer.h"
#include "lookup/kl3a_address.h"
#include "lookup/kl3a_exceptions.h"
#include "lookup/select_set.h"
#include "lookup/udp_connection.h"
#include "support/free_port.h"
#include "support/hex.h"
#include "support/log_recorder.h"

namespace {

// A refused port raises from the constructor, so no address object comes into being. Two kinds of
// error are told apart: text that is a number outside the range, and text that is no number at
// all.
TEST(AnnouncerAddress, PortTextsOutsideOneTo65535AreRefused) {
  struct Case {
    std::string port;
    bool illegal;     // KL3ANetworkException "Illegal port number: "
    bool notANumber;  // a conversion error
  };
  // The empty text and "+80" are accepted. The twenty-digit number is too large for any integer
  // type, yet it must come out as an illegal port and not as a conversion error.
  const Case cases[] = {
      {"0", true, false}, {"65536", true, false},  {"-1", true, false},   {"abc", false, true},
      {"", false, false}, {"65535", false, false}, {"+80", false, false}, {"99999999999999999999", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    if (c.illegal) {
      try {
        KL3AAddress("127.0.0.1", c.port);
        FAIL() << "accepted";
      } catch (const KL3ANetworkException& error) {
        // The message repeats the port as it was given, so "-1" has to appear there as "-1" and
        // not as a wrapped number.
        EXPECT_EQ(std::string(error.what()), "Illegal port number: " + c.port);
      }
    } else if (c.notANumber) {
      EXPECT_THROW(KL3AAddress("127.0.0.1", c.port), std::invalid_argument);
    } else {
      KL3AAddress address("127.0.0.1", c.port);
      EXPECT_TRUE(address.resolved());
      EXPECT_EQ(address.family(), KL3ANetwork::kFamilyIPv4);
    }
  }
}

TEST(AnnouncerAddress, EmptyHostIsThePassiveAddressAndBothEmptyRaise) {
  // The typed uint16_t picks the constructor that takes a number; the tests above pass the port as
  // text.
  KL3AAddress any("", uint16_t{2010});
  ASSERT_TRUE(any.resolved());
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  ASSERT_TRUE(KL3ANetwork::SockAddrToBinaryIPAndPort(any.address(), ip, port));
  EXPECT_EQ(port, 2010);
  // Comparing with zeros of the same length holds for a 4-byte IPv4 address as well as a 16-byte
  // IPv6 one, so the test does not depend on which family the system returns first.
  EXPECT_EQ(ip, std::vector<uint8_t>(ip.size(), 0));

  try {
    KL3AAddress("", std::string());
    FAIL() << "accepted";
  } catch (const KL3ANetworkException& error) {
    EXPECT_STREQ(error.what(), "hostname and port cannot both be empty");
  }
}

TEST(AnnouncerAddress, LazyRecordResolvesOnFirstUseAndThenEvery300Seconds) {
  // The third argument puts off resolving, so the record starts unresolved. The times are passed
  // in by the caller, which lets the test go from 1000 to 1300, exactly 300 later, without
  // waiting.
  KL3AAddress lazy("127.0.0.1", uint16_t{2010}, true);
  EXPECT_FALSE(lazy.resolved());
  EXPECT_TRUE(lazy.ensureResolved(1000));
  EXPECT_TRUE(lazy.resolved());
  EXPECT_TRUE(lazy.refresh(1300));
}

std::string hexOf(const IOBuffer& buffer) { return toHex(buffer.bytes()); }

TEST(AnnouncerIOBuffer, WritesLittleEndianAndLeb128) {
  struct Case {
    uint32_t length;
    std::string hex;
  };
  // Seven bits go into a byte, lowest first, and the top bit says that more follow. 300 is 2 * 128
  // + 44, so the first byte is 0x2c with the top bit set, ac, and the second is 02. 0xFFFFFFFF
  // needs five bytes, the last holding the remaining four bits.
  for (const Case& c :
       {Case{0, "00"}, Case{127, "7f"}, Case{128, "8001"}, Case{300, "ac02"}, Case{0xFFFFFFFF, "ffffffff0f"}}) {
    IOBuffer buffer;
    buffer.writeLength(c.length);
    EXPECT_EQ(hexOf(buffer), c.hex) << c.length;
  }
  IOBuffer buffer;
  buffer.writeByte(1);
  buffer.writeU16(0x2703);
  buffer.writeU32(0x0100007F);
  buffer.writeString("abc");
  // In order: 01, then 03 27 for the 16-bit value, 7f 00 00 01 for the 32-bit value, and 03 61 62
  // 63 for the string with its length in front.
  EXPECT_EQ(hexOf(buffer), "0103277f00000103616263");

  IOBuffer longText;
  longText.writeString(std::string(300, 'x'));
  ASSERT_EQ(longText.bytes().size(), 302u);
  EXPECT_EQ(toHex(std::vector<uint8_t>(longText.bytes().begin(), longText.bytes().begin() + 2)), "ac02");
}

TEST(AnnouncerIOBuffer, ReadPastTheEndRaisesAndKeepsThePosition) {
  IOBuffer buffer;
  const uint8_t bytes[] = {0x01, 0x34, 0x12, 0x07};
  buffer.assign(bytes, sizeof(bytes));
  EXPECT_EQ(buffer.readByte(), 1);
  EXPECT_EQ(buffer.readU16(), 0x1234);
  try {
    // Three of the four bytes are used up, so a 16-bit read finds just one. It must raise before
    // taking that byte, because the reads below still expect position 3 and the value 7.
    buffer.readU16();
    FAIL() << "read past the end";
  } catch (const KL3AIOBufferException& error) {
    EXPECT_STREQ(error.what(), "Read beyond eof");
  }
  EXPECT_EQ(buffer.position(), 3u);
  EXPECT_EQ(buffer.readByte(), 7);
  EXPECT_THROW(buffer.readByte(), KL3AIOBufferException);
}

// A UDP socket on 127.0.0.1 standing in for the list service.
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  Peer() {
    port = testing_free_port();
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An EXPECT and not an ASSERT, because the fatal macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Limits a receive to five seconds, so a datagram that does not arrive gives an empty result
    // and a failed comparison instead of a test that hangs.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Peer() { close(fd); }
  // Fills in the sender's address, which reply() needs to answer the connection under test. An
  // error or timeout gives an empty vector, the same as an empty datagram would.
  std::vector<uint8_t> receive(sockaddr_in& from) {
    uint8_t buffer[2048];
    socklen_t length = sizeof(from);
    const ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    return got < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buffer, buffer + got);
  }
  void reply(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  static uint16_t testing_free_port() { return freeLoopbackPort(SOCK_DGRAM); }
};

// Waits until the socket has something to read and gives up after 50 rounds. Callers check the
// result before they receive, so a missing reply shows up as a failure here.
bool waitReadable(UDPConnection& connection) {
  KL3ASelectSet set;
  set.add(connection.waitSocket(), 0, KL3ASelectSet::kRead);
  for (int i = 0; i < 50; ++i) {
    if (set.wait(100) && (set.first()->result & KL3ASelectSet::kReadable) != 0) return true;
  }
  return false;
}

TEST(AnnouncerUdpConnection, ExchangesDatagramsAndRefusesLongReplies) {
  LogRecorder log;
  Peer peer;
  KL3AAddress target("127.0.0.1", peer.port);
  UDPConnection connection{KL3AAddress()};
  EXPECT_EQ(connection.send(reinterpret_cast<const uint8_t*>("x"), 1, 1000), 0) << "closed sends nothing";
  ASSERT_TRUE(connection.open(target, false, 1000));
  EXPECT_EQ(connection.local().family(), KL3ANetwork::kFamilyIPv4);

  // A second open leaves the socket as it is.
  const int socket = connection.waitSocket();
  EXPECT_TRUE(connection.open(target, false, 1000));
  EXPECT_TRUE(log.waitFor("Called UDPConnection::open while open"));
  EXPECT_EQ(connection.waitSocket(), socket);

  const uint8_t query[] = {1, 1, 0, 1};
  EXPECT_EQ(connection.send(query, sizeof(query), 1000), 4);
  sockaddr_in from{};
  EXPECT_EQ(toHex(peer.receive(from)), "01010001");

  peer.reply(from, fromHex("010100017f000001"));
  ASSERT_TRUE(waitReadable(connection));
  uint8_t reply[32];
  size_t length = 0;
  ASSERT_TRUE(connection.receive(reply, sizeof(reply), length));
  EXPECT_EQ(toHex(std::vector<uint8_t>(reply, reply + length)), "010100017f000001");

  // 33 bytes: refused instead of cut.
  peer.reply(from, std::vector<uint8_t>(33, 1));
  ASSERT_TRUE(waitReadable(connection));
  // The buffer holds 32 bytes, one fewer than were sent. The receive must report failure, so that
  // a caller does not take the first 32 bytes for a complete answer.
  EXPECT_FALSE(connection.receive(reply, sizeof(reply), length));
  LogRecorder::Line line;
  ASSERT_TRUE(log.waitFor("KL3ANetwork::Recv failed error: ", &line));
  EXPECT_NE(line.text.find(std::to_string(EMSGSIZE)), std::string::npos) << line.text;
  EXPECT_EQ(line.level, LOG_ERROR);

  connection.close();
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(connection.send(query, sizeof(query), 1000), 0);
}

TEST(AnnouncerUdpConnection, BindsToTheLocalRecordAndFailsOnATakenPort) {
  Peer peer;
  Peer taken;  // holds 127.0.0.1:taken.port
  KL3AAddress target("127.0.0.1", peer.port);
  UDPConnection busy{KL3AAddress("127.0.0.1", taken.port)};
  EXPECT_FALSE(busy.open(target, true, 1000));
  EXPECT_FALSE(busy.isOpen());

  // With true as its second argument, open() binds to the record given at construction. The peer
  // sees that port as the sender's, in network byte order, hence the ntohs below.
  const uint16_t localPort = freeLoopbackPort(SOCK_DGRAM);
  UDPConnection bound{KL3AAddress("127.0.0.1", localPort)};
  ASSERT_TRUE(bound.open(target, true, 1000));
  const uint8_t byte = 9;
  ASSERT_EQ(bound.send(&byte, 1, 1000), 1);
  sockaddr_in from{};
  EXPECT_EQ(peer.receive(from).size(), 1u);
  EXPECT_EQ(ntohs(from.sin_port), localPort);
}

TEST(AnnouncerSelectSet, ReportsByInterestAndLeavesOutPastSixtyFour) {
  Peer peer;
  KL3AAddress target("127.0.0.1", peer.port);
  UDPConnection connection{KL3AAddress()};
  ASSERT_TRUE(connection.open(target, false, 1000));
  KL3ASelectSet set;
  set.add(connection.waitSocket(), 3, KL3ASelectSet::kWrite);
  ASSERT_TRUE(set.wait(100));
  EXPECT_EQ(set.first()->result, KL3ASelectSet::kWritable);
  EXPECT_EQ(set.first()->connectionIndex, 3);
  // Changed after a wait: pending for this pass, in effect for the next.
  set.setInterest(connection.waitSocket(), KL3ASelectSet::kRead);
  EXPECT_EQ(set.first()->result, KL3ASelectSet::kPending);
  // Nothing was sent to this socket, so with read interest the wait succeeds but reports no event.
  // The earlier writable result must not linger.
  ASSERT_TRUE(set.wait(0));
  EXPECT_EQ(set.first()->result, KL3ASelectSet::kNoEvent);
  set.setInterest(connection.waitSocket(), KL3ASelectSet::kWriteError);
  ASSERT_TRUE(set.wait(100));
  EXPECT_EQ(set.first()->result, KL3ASelectSet::kWritableOnly);

  // Sockets past 64 are left out silently: no result for them.
  std::vector<int> sockets;
  KL3ASelectSet full;
  for (int i = 0; i < 65; ++i) {
    sockets.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    full.add(sockets.back(), 0, KL3ASelectSet::kWrite);
  }
  ASSERT_TRUE(full.wait(100));
  // Of the 65 sockets 64 can get a result. Taking out the first one leaves 63; a count of 64 would
  // mean that the last socket had been watched too.
  full.remove(sockets.front());
  int results = 0;
  while (!full.empty()) {
    results += full.first()->result == KL3ASelectSet::kWritable ? 1 : 0;
    // Removing the entry just counted brings the next one to the front and lets the loop end.
    full.remove(full.first()->socket);
  }
  EXPECT_EQ(results, 63);
  for (int fd : sockets) close(fd);
}

}  // namespace
