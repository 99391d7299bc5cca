/*
 * Pins the byte layout and the acceptance rules of datagrams in both directions. Received packets
 * are made by the wire test helpers and judged by size, type, handshake step and state, then read
 * back through their voice and whisper accessors. Outgoing packets are built through their
 * constructors and compared with fixed offsets in the finished buffer. Client datagrams carry a
 * 13-byte header and server ones 11, so the same field sits two bytes later on the receiving side.
 * The tests share no state.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/wire_test_support.h"

namespace {

TEST(PacketFormat, ReceivedValidityBySizeTypeAndStep) {
  struct Case {
    uint8_t typeAndFlags;
    uint32_t size;
    bool valid;
  };
  // Sizes count the whole datagram, header included, and most rows sit on either side of a limit.
  // A plain command needs at least one byte after its 13-byte header, hence 14, while bit 0x40
  // raises that to nine bytes, hence 22. An ACK must be exactly 15.
  const Case cases[] = {
      {COMMAND, 12, false},
      {COMMAND, 13, false},
      {COMMAND, 14, true},
      {COMMAND | 0x40, 21, false},
      {COMMAND | 0x40, 22, true},
      {COMMAND_LOW, 1108, true},
      {COMMAND, 1109, false},
      {PING, 13, true},
      {PING, 15, true},
      {PING, 16, false},
      {ACK, 14, false},
      {ACK, 15, true},
      {ACK, 16, false},
      {PONG, 15, true},
      {ACK_LOW, 16, false},
      {VOICE, 15, false},
      {VOICE, 16, true},
      {VOICE, 500, true},
      {VOICE, 501, false},
      {VOICE_WHISPER, 9000, true},
      {VOICE_WHISPER, 9001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientPacketOfSize(c.typeAndFlags, c.size)->isValid(), c.valid)
        << "type " << int(c.typeAndFlags) << " size " << c.size;
  }
  // The cast to int makes a failure print the type as a number; a uint8_t would be streamed as a
  // character.
  for (uint8_t type = 9; type < 16; ++type) EXPECT_FALSE(clientPacketOfSize(type, 20)->isValid()) << int(type);

  // The step lies at offset 17 of the datagram, which is index 4 of the payload, so size must be
  // at least 18 or the write falls outside the vector. The magic is copied over the first eight
  // bytes only after the packet is built.
  auto init = [](uint8_t step, uint32_t size, bool magic) {
    std::vector<uint8_t> payload(size - kClientHeaderSize, 0);
    payload[17 - kClientHeaderSize] = step;
    auto p = clientPacket(INIT1, 0, payload);
    if (magic) std::memcpy(p->data(), kInitMagic, 8);
    return p;
  };
  // The accepted size depends on the step: step 0 takes 34 but not 35, step 2 takes 38, and step 4
  // takes 315 but not 314. Step 1 is refused even at the size that suits step 0.
  EXPECT_TRUE(init(0, 34, true)->isValid());
  EXPECT_FALSE(init(0, 34, false)->isValid());
  EXPECT_FALSE(init(0, 35, true)->isValid());
  EXPECT_TRUE(init(2, 38, true)->isValid());
  EXPECT_FALSE(init(4, 314, true)->isValid());
  EXPECT_TRUE(init(4, 315, true)->isValid());
  EXPECT_FALSE(init(1, 34, true)->isValid());
  EXPECT_FALSE(init(127, 400, true)->isValid());

  // A decrypted packet (joined or made up) skips the per-type size limit.
  auto big = clientPacketOfSize(COMMAND, 5000);
  EXPECT_FALSE(big->isValid());
  big->setState(IncomingPacket::DECRYPTED);
  EXPECT_TRUE(big->isValid());
}

TEST(PacketFormat, ServerControlPacketsLayout) {
  OutgoingPingPacket ping(7, true);
  ASSERT_EQ(ping.getPacketSize(), 13u);
  EXPECT_EQ(ping.data()[10], PING | kFlagUnencrypted);
  EXPECT_EQ(ping.data()[11], 0);
  EXPECT_EQ(ping.data()[12], 0);

  OutgoingAckPacket ack(0x1234, 7, true);
  ASSERT_EQ(ack.getPacketSize(), 13u);
  EXPECT_EQ(ack.data()[10], ACK | kFlagUnencrypted);
  // The acknowledged id is stored high byte first: 0x12 at offset 11, 0x34 at offset 12.
  EXPECT_EQ(readBE16(ack.data() + 11), 0x1234);
  OutgoingAckLowPacket ackLow(1, 7, false);
  EXPECT_EQ(ackLow.data()[10], ACK_LOW);
  OutgoingPongPacket pong(9, 7, true);
  EXPECT_EQ(pong.getType(), PONG);

  const uint8_t step[] = {1, 2, 3};
  // The 11-byte header is followed by the step number and the three data bytes, which makes 15.
  OutgoingINITPacket init(v4Peer(), 42, 1, step, 3);
  EXPECT_EQ(std::memcmp(init.data(), "KL3INIT1", 8), 0);
  EXPECT_EQ(init.getPacketId(), 101);
  EXPECT_EQ(init.data()[10], INIT1 | kFlagUnencrypted);
  EXPECT_EQ(init.data()[11], 1);
  EXPECT_EQ(init.getPacketSize(), 15u);
  EXPECT_EQ(init.getSocketId(), 42u);
}

TEST(PacketFormat, OutgoingVoiceFrameCountAndTrailingByte) {
  const uint8_t voice[] = {0xa1, 0xa2, 0xa3};
  // Opus voice, one frame, no trailing byte: no optional bytes, no flags.
  OutgoingVoicePacket plain(voice, 3, 5, 0x0102, 9, 4, 0, 1, false, OutgoingVoicePacket::kNoTrailingByte, false);
  // The five fixed bytes after the header are the big-endian 0x0102 at 11, the big-endian 5 at 13
  // and the codec at 15, so voice data starts at 16 when there is no frame-count byte.
  ASSERT_EQ(plain.getPacketSize(), 11u + 5 + 3);
  EXPECT_EQ(plain.getFlags(), 0);
  EXPECT_EQ(readBE16(plain.data() + 11), 0x0102);
  EXPECT_EQ(readBE16(plain.data() + 13), 5);
  EXPECT_EQ(plain.data()[15], 4);
  EXPECT_EQ(plain.data()[16], 0xa1);

  // CELT with a codec value: frame-count byte (value << 3 | frames), trailing byte, whisper, unencrypted.
  OutgoingVoicePacket celt(voice, 3, 5, 1, 9, 3, 17, 2, true, 0x7e, true);
  EXPECT_EQ(celt.getType(), VOICE_WHISPER);
  EXPECT_EQ(celt.getFlags(), kFlagUnencrypted | kFlagTrailingByte | kFlagFrameCount);
  ASSERT_EQ(celt.getPacketSize(), 11u + 5 + 1 + 3 + 1);
  // 17 << 3 is 136, and with 2 frames the byte is 138. It pushes the voice data to 17, and the
  // trailing byte lands at 17 + 3 = 20.
  EXPECT_EQ(celt.data()[16], (17 << 3) | 2);
  EXPECT_EQ(celt.data()[17], 0xa1);
  EXPECT_EQ(celt.data()[20], 0x7e);

  // Other codecs carry the frame count itself when it is not 1.
  OutgoingVoicePacket speex(voice, 3, 5, 1, 9, 0, 0, 200, false, OutgoingVoicePacket::kNoTrailingByte, false);
  // 200 needs all eight bits, so this value shows that nothing is shifted or packed for this
  // codec.
  EXPECT_EQ(speex.data()[16], 200);
}

TEST(PacketFormat, IncomingVoiceAndWhisperPositions) {
  auto voice = clientPacketOfSize(VOICE | kFlagFrameCount | kFlagTrailingByte, 40);
  EXPECT_EQ(voice->getVoiceData(), voice->data() + 17);
  // 17 bytes precede the data (13 header, 3 fixed, 1 frame count) and one trailing byte follows
  // it, leaving 22 of 40.
  EXPECT_EQ(voice->getVoiceDataSize(), 40u - 18);

  // Old style: 2 channels, 3 clients, no flags → 18 + 16 + 6 = 40-byte header.
  std::vector<uint8_t> payload = {0, 1, 4, 2, 3};
  for (uint64_t ch : {0x0102030405060708ull, 9ull}) {
    // Channel ids travel as eight bytes, highest first; the client ids below take two each.
    for (int i = 7; i >= 0; --i) payload.push_back(static_cast<uint8_t>(ch >> (8 * i)));
  }
  for (uint16_t cl : {1, 2, 0xfffe}) {
    payload.push_back(static_cast<uint8_t>(cl >> 8));
    payload.push_back(static_cast<uint8_t>(cl));
  }
  payload.insert(payload.end(), {0xd1, 0xd2});
  auto whisper = clientPacket(VOICE_WHISPER, 1, payload);
  ASSERT_TRUE(whisper->isChannelClientTarget());
  EXPECT_EQ(whisper->getWhisperHeaderSize(), 40u);
  EXPECT_EQ(whisper->getWhisperDataSize(), 2u);
  EXPECT_EQ(whisper->getVoiceData()[0], 0xd1);
  std::vector<uint64_t> channels;
  std::vector<uint16_t> clients;
  whisper->getWhisperChannels(channels);
  whisper->getWhisperClients(clients);
  EXPECT_EQ(channels, (std::vector<uint64_t>{0x0102030405060708ull, 9}));
  EXPECT_EQ(clients, (std::vector<uint16_t>{1, 2, 0xfffe}));

  // New style: type, mode, 64-bit id; data from 26.
  std::vector<uint8_t> modern = {0, 1, 4, 3, 1, 0, 0, 0, 0, 0, 0, 0, 42, 0xee};
  auto target = clientPacket(VOICE_WHISPER | kFlagNewWhisper, 1, modern);
  EXPECT_FALSE(target->isChannelClientTarget());
  EXPECT_EQ(target->getWhisperTargetType(), WhisperTargetType::All);
  EXPECT_EQ(target->getWhisperTargetMode(), WhisperTargetMode::Channel);
  EXPECT_EQ(target->getWhisperTargetId(), 42u);
  EXPECT_EQ(target->getWhisperHeaderSize(), 26u);
  EXPECT_EQ(target->getWhisperDataSize(), 1u);

  // Counts that claim more than the datagram holds give a header beyond it.
  auto lying = clientPacket(VOICE_WHISPER, 1, {0, 1, 4, 200, 200});
  EXPECT_GT(lying->getWhisperHeaderSize(), lying->getPacketSize());
  channels.clear();
  lying->getWhisperChannels(channels);
  EXPECT_TRUE(channels.empty());
}

TEST(PacketFormat, MadeUpCommandAndDummyPrefix) {
  IncomingPacket dummy("dummy_newip", 3, v4Peer(), 12);
  EXPECT_EQ(dummy.getState(), IncomingPacket::DECRYPTED);
  EXPECT_EQ(dummy.getType(), COMMAND);
  EXPECT_EQ(dummy.getFlags(), 0);
  EXPECT_EQ(dummy.getClientId(), 12);
  EXPECT_EQ(dummy.getPacketId(), 0);
  // The text follows the 13-byte header without a terminator: "dummy_newip" is 11 characters.
  EXPECT_EQ(dummy.getPacketSize(), 13u + 11);
  EXPECT_TRUE(dummy.isDummyCommand());
  EXPECT_TRUE(dummy.isValid());
  EXPECT_FALSE(IncomingPacket("dummy", 3, v4Peer(), 1).isDummyCommand());
  EXPECT_FALSE(IncomingPacket("clientinit", 3, v4Peer(), 1).isDummyCommand());
}

TEST(PacketFormat, SourceAddressControlMessage) {
  OutgoingPingPacket ping(1, true);
  LocalPacketInfo v4;
  v4.v4.s_addr = htonl(0xc0000201);
  ping.setSourceAddress(v4);
  // Both this reference and the header pointer below are reused after the later calls, so each
  // call has to rewrite the same buffer from its start.
  const auto& anc = ping.getAncillaryData();
  ASSERT_EQ(anc.m_Used, CMSG_SPACE(sizeof(in_pktinfo)));
  const auto* h = reinterpret_cast<const cmsghdr*>(anc.m_Buffer);
  EXPECT_EQ(h->cmsg_level, IPPROTO_IP);
  EXPECT_EQ(h->cmsg_type, IP_PKTINFO);
  in_pktinfo info;
  // Copied out because the data behind a control message header need not be aligned for the
  // structure.
  std::memcpy(&info, CMSG_DATA(h), sizeof info);
  EXPECT_EQ(info.ipi_spec_dst.s_addr, v4.v4.s_addr);

  LocalPacketInfo v6;
  v6.isIpv6 = true;
  v6.v6.s6_addr[15] = 1;
  v6.ifIndex = 3;
  ping.setSourceAddress(v6);
  ASSERT_EQ(anc.m_Used, CMSG_SPACE(sizeof(in6_pktinfo)));
  EXPECT_EQ(h->cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(h->cmsg_type, IPV6_PKTINFO);
  in6_pktinfo info6;
  std::memcpy(&info6, CMSG_DATA(h), sizeof info6);
  EXPECT_EQ(info6.ipi6_ifindex, 3u);
  EXPECT_EQ(info6.ipi6_addr.s6_addr[15], 1);

  // Without an address the used length drops to zero, so the IPv6 message set before does not
  // linger.
  ping.setSourceAddress(std::nullopt);
  EXPECT_EQ(anc.m_Used, 0u);
}

}  // namespace
