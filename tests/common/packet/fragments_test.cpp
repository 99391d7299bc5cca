#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/packet/lz_block.h"
#include "common/wire_test_support.h"

namespace {

// The client-side form of a server datagram (client id inserted), as decrypted.
std::unique_ptr<IncomingPacket> asReceived(const OutgoingPacket& out, uint16_t id) {
  std::vector<uint8_t> payload(out.payload(), out.payload() + out.getPayloadSize());
  auto p = clientPacket(out.data()[10], id, payload);
  p->setState(IncomingPacket::DECRYPTED);
  return p;
}

std::string commandText(size_t size, bool compressible) {
  std::mt19937 rng(static_cast<unsigned>(size));
  std::string text;
  while (text.size() < size) {
    text += compressible ? "notifycliententerview clid=" + std::to_string(rng() % 50) + " client_nickname=Guest "
                         : std::string(1, static_cast<char>('!' + rng() % 90));
  }
  text.resize(size);
  return text;
}

TEST(Fragments, SplitSizesAndFlags) {
  struct Case {
    uint32_t payload;
    bool ipv6;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {979, false, {489, 487, 3}}, {980, false, {489, 487, 4}},     {981, false, {489, 489, 3}},
      {490, false, {487, 3}},      {2300, true, {1097, 1097, 106}},
  };
  for (const Case& c : cases) {
    OutgoingCommandPacket packet(commandText(c.payload, false), 4);
    packet.m_CloseAfter = true;
    auto fragments = packet.split(c.ipv6);
    std::vector<uint32_t> sizes;
    for (const auto& f : fragments) sizes.push_back(f->getPayloadSize());
    EXPECT_EQ(sizes, c.sizes) << c.payload;
    size_t i = 0;
    for (const auto& f : fragments) {
      const bool edge = i == 0 || i + 1 == fragments.size();
      EXPECT_EQ(f->hasFragmentFlag(), edge) << i;
      EXPECT_FALSE(f->hasFlag(kFlagCompressed));
      EXPECT_EQ(f->getType(), COMMAND);
      EXPECT_TRUE(dynamic_cast<OutgoingCommandPacket&>(*f).m_CloseAfter);
      ++i;
    }
  }
}

TEST(Fragments, CompressOnlyAboveTheDatagramLimit) {
  OutgoingCommandPacket fits(commandText(489, true), 1);  // 500 bytes with its header
  fits.compress(false);
  EXPECT_FALSE(fits.hasFlag(kFlagCompressed));
  EXPECT_FALSE(fits.needsSplitting(false));

  OutgoingCommandLowPacket over(commandText(490, true), 1);
  over.compress(false);
  EXPECT_TRUE(over.hasFlag(kFlagCompressed));
  EXPECT_LT(over.getPacketSize(), 500u);
  EXPECT_EQ(over.getType(), COMMAND_LOW);
  // The same text to the next client gives the same bytes (compressed once
  // per thread), another text its own.
  OutgoingCommandLowPacket again(commandText(490, true), 2);
  again.compress(false);
  EXPECT_EQ(std::vector<uint8_t>(again.data(), again.data() + again.getPacketSize()),
            std::vector<uint8_t>(over.data(), over.data() + over.getPacketSize()));
  OutgoingCommandLowPacket other(commandText(490, true) + "x", 2);
  other.compress(false);
  EXPECT_NE(std::vector<uint8_t>(other.data(), other.data() + other.getPacketSize()),
            std::vector<uint8_t>(over.data(), over.data() + over.getPacketSize()));
  // It waits for its acknowledgement holding only the compressed bytes.
  EXPECT_EQ(over.heldBytes(),
            packet_memory::slotBytes(sizeof(OutgoingCommandPacket)) + packet_memory::slotBytes(over.getPacketSize()));

  // A reply to one client far above a notification's size (the client list
  // a joiner gets at a thousand clients) is compressed without being kept:
  // the thread holds no more than it did for the small text, which stays
  // the one compressed once per fan-out.
  const size_t keptForSmall = OutgoingResendingPacket::compressionCacheBytes();
  const std::string large = commandText(400 * 1024, true);
  OutgoingCommandPacket reply(large, 3);
  reply.compress(false);
  std::vector<uint8_t> block(large.size() + lzblock::kOverhead);
  block.resize(lzblock::compress(reinterpret_cast<const uint8_t*>(large.data()), large.size(), block.data()));
  EXPECT_EQ(std::vector<uint8_t>(reply.payload(), reply.payload() + reply.getPayloadSize()), block);
  EXPECT_TRUE(reply.hasFlag(kFlagCompressed));
  EXPECT_EQ(OutgoingResendingPacket::compressionCacheBytes(), keptForSmall);
  OutgoingCommandLowPacket afterLarge(commandText(490, true) + "x", 4);
  afterLarge.compress(false);
  EXPECT_EQ(std::vector<uint8_t>(afterLarge.data() + kServerHeaderSize, afterLarge.data() + afterLarge.getPacketSize()),
            std::vector<uint8_t>(other.data() + kServerHeaderSize, other.data() + other.getPacketSize()));

  // Uncompressible data still gets the flag; the block says it is stored.
  OutgoingCommandPacket noise(commandText(3000, false), 1);
  noise.compress(false);
  EXPECT_TRUE(noise.hasFlag(kFlagCompressed));
  EXPECT_EQ(noise.payload()[0] & 1, 0);
  auto fragments = noise.split(false);
  EXPECT_TRUE(fragments.front()->hasFlag(kFlagCompressed));
  for (auto it = std::next(fragments.begin()); it != fragments.end(); ++it)
    EXPECT_FALSE((*it)->hasFlag(kFlagCompressed));
}

TEST(Fragments, JoinRestoresTheCommand) {
  for (bool compress : {false, true}) {
    for (bool compressible : {false, true}) {
      const std::string text = commandText(compressible ? 60000 : 5000, compressible);
      OutgoingCommandPacket packet(text, 1);
      if (compress) packet.compress(false);
      ASSERT_TRUE(packet.needsSplitting(false));
      auto fragments = packet.split(false);
      std::list<std::unique_ptr<IncomingPacket>> received;
      uint16_t id = 65534;  // the run wraps: 65534, 65535, 0, ...
      for (const auto& f : fragments) received.push_back(asReceived(*f, id++));
      received.front()->setGeneration(3);
      IncomingPacket joined(received);
      EXPECT_TRUE(received.empty());
      ASSERT_EQ(joined.getPayloadSize(), text.size()) << compress << compressible;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined.getPayload()), joined.getPayloadSize()), text);
      EXPECT_EQ(joined.getGeneration(), 3);
      EXPECT_EQ(joined.getState(), IncomingPacket::DECRYPTED);
      EXPECT_EQ(joined.getPacketId(), 65534);
    }
  }
}

// A compressed run announcing `announced` bytes (the block itself is small).
std::list<std::unique_ptr<IncomingPacket>> runAnnouncing(uint32_t announced) {
  std::vector<uint8_t> block = {0x47, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t blockSize = static_cast<uint32_t>(block.size());
  std::memcpy(block.data() + 1, &blockSize, 4);
  std::memcpy(block.data() + 5, &announced, 4);
  std::list<std::unique_ptr<IncomingPacket>> run;
  run.push_back(clientPacket(COMMAND | kFlagFragmented | kFlagCompressed, 1, {block.begin(), block.begin() + 9}));
  run.push_back(clientPacket(COMMAND | kFlagFragmented, 2, {block.begin() + 9, block.end()}));
  return run;
}

TEST(Fragments, SizeLimitsOfJoinedAndSingleCommands) {
  RecordingLogSink log;
  auto over = runAnnouncing(1048577);
  EXPECT_EQ(IncomingPacket(over).getPacketSize(), 0u);
  EXPECT_TRUE(hasLogged(log, "InPacket|2|Command Packet size limit exceeded, discarding packet"));

  // Exactly the limit passes the size check (and then fails to decode here).
  auto atLimit = runAnnouncing(1048576);
  EXPECT_EQ(IncomingPacket(atLimit).getPacketSize(), 0u);
  EXPECT_EQ(countLogged(log, "size limit exceeded"), 1u);
  EXPECT_TRUE(hasLogged(log, "decompression size mismatch"));

  // An uncompressed run is held to the same limit.
  std::list<std::unique_ptr<IncomingPacket>> plain;
  plain.push_back(clientPacket(COMMAND | kFlagFragmented, 1, std::vector<uint8_t>(600000, 'a')));
  plain.push_back(clientPacket(COMMAND | kFlagFragmented, 2, std::vector<uint8_t>(448577, 'b')));
  EXPECT_EQ(IncomingPacket(plain).getPacketSize(), 0u);
  EXPECT_EQ(countLogged(log, "size limit exceeded"), 2u);

  // A block size that disagrees with the joined length: dropped silently.
  auto run = runAnnouncing(20);
  run.back() = clientPacket(COMMAND | kFlagFragmented, 2, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_EQ(IncomingPacket(run).getPacketSize(), 0u);

  // Single packets: more than 262144 announced empties it to its header.
  std::vector<uint8_t> block = {0x47, 17, 0, 0, 0, 0x01, 0x00, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  auto single = clientPacket(COMMAND | kFlagCompressed, 1, block);
  single->decompress();
  EXPECT_EQ(single->getPacketSize(), 13u);

  const std::string text = commandText(3000, true);
  std::vector<uint8_t> good(text.size() + lzblock::kOverhead);
  good.resize(lzblock::compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), good.data()));
  auto ok = clientPacket(COMMAND | kFlagCompressed, 1, good);
  ok->decompress();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ok->getPayload()), ok->getPayloadSize()), text);
}

}  // namespace
