/*
 * Builds the packets sent to clients and prepares them for the socket. A constructor lays out
 * header and payload in m_Data; a reliable packet can then be compressed and split, and encrypt
 * seals the bytes in place as the last step. That order matters, since compress and split work on
 * the plain payload, and split hands on the compressed flag that compress has set. Copying or
 * refilling lets one readable prototype serve many receivers, each copy being sealed on its own.
 * The only state shared between packets is the last compressed text, kept per thread and so
 * without a lock.
 */
#include "common/packet/outgoing_packet.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/encryption/eax.h"
#include "common/packet/lz_block.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "OutPacket";
}

// --- source address ---------------------------------------------------------

void Mutable_Msg_Ancillary_Data::clear() {
  // Zeroes the bytes as well as the count, so the padding between and after control messages
  // carries nothing from an earlier use.
  std::memset(m_Buffer, 0, sizeof m_Buffer);
  m_Used = 0;
}

// Appends one control message that tells the kernel which local address to send from. Throws
// before anything is written when the message does not fit.
void Mutable_Msg_Ancillary_Data::addPacketInfo(const LocalPacketInfo& local) {
  const size_t dataLength = local.isIpv6 ? sizeof(in6_pktinfo) : sizeof(in_pktinfo);
  if (m_Used + CMSG_SPACE(dataLength) > kCapacity) {
    throw std::length_error("Mutable_Msg_Ancillary_Data capacity exceeded");
  }
  auto* header = reinterpret_cast<cmsghdr*>(m_Buffer + m_Used);
  // CMSG_LEN leaves out the trailing padding, while the room check and the advance of m_Used use
  // CMSG_SPACE, which includes it, so a following message starts aligned.
  header->cmsg_len = CMSG_LEN(dataLength);
  if (local.isIpv6) {
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    in6_pktinfo info{};
    info.ipi6_addr = local.v6;
    // The interface goes along for IPv6 because a link-local address is only meaningful together
    // with one.
    info.ipi6_ifindex = local.ifIndex;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  } else {
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    in_pktinfo info{};
    // The interface index stays 0 here, which leaves the choice of interface to routing.
    info.ipi_spec_dst = local.v4;  // the source address to use
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  m_Used += CMSG_SPACE(dataLength);
}

// --- OutgoingPacket ---------------------------------------------------------

OutgoingPacket::OutgoingPacket(uint32_t payloadSize, bool unencrypted) {
  resize(payloadSize);
  if (unencrypted) m_Data[kServerTypeOffset] = kFlagUnencrypted;
}

OutgoingPacket::OutgoingPacket(const OutgoingPacket& original, bool copyGeneration)
    : m_State(original.m_State),
      m_DataSize(original.m_DataSize),
      m_Data(original.m_Data),
      m_Generation(copyGeneration ? original.m_Generation : 0),
      m_Ancillary(original.m_Ancillary),
      m_Peer(original.m_Peer),
      m_HasPeer(original.m_HasPeer),
      m_SocketId(original.m_SocketId),
      m_ClientId(original.m_ClientId) {
  KL3_ASSERT(original.getPacketSize() == getPacketSize(), kChannel, "");
}

// Turns this packet into a fresh copy of `original` without a new allocation when m_Data already
// has the capacity. Peer, source address and socket are dropped rather than copied, so the caller
// has to set them again before sending.
void OutgoingPacket::refillFrom(const OutgoingPacket& original) {
  m_State = original.m_State;
  m_DataSize = original.m_DataSize;
  m_Data.assign(original.m_Data.begin(), original.m_Data.end());
  m_Generation = 0;
  // Resetting the count is enough to drop the old message; setSourceAddress zeroes the buffer
  // before it adds another.
  m_Ancillary.m_Used = 0;
  m_HasPeer = false;
  m_SocketId = 0;
  m_ClientId = original.m_ClientId;
}

void OutgoingPacket::resize(uint32_t payloadSize) {
  // A packet is never shorter than a client header, even with an empty payload; the bytes added
  // are zero and those already present are kept.
  m_DataSize = std::max(kServerHeaderSize + payloadSize, kClientHeaderSize);
  m_Data.resize(m_DataSize, 0);
}

// Replaces any earlier source address; without a value no control message remains and the kernel
// picks the address.
void OutgoingPacket::setSourceAddress(const std::optional<LocalPacketInfo>& local) {
  m_Ancillary.clear();
  if (local) m_Ancillary.addPacketInfo(*local);
}

// Seals the payload in place and writes the tag to the front of the packet. The header from the
// packet id on is authenticated but stays readable, so id, type and flags must be final before
// this call. The state change marks the packet as no longer READABLE, which a second call asserts
// against.
void OutgoingPacket::encrypt(const uint8_t* key, const uint8_t* nonce, bool is_ipv6) {
  KL3_ASSERT(m_State == READABLE, kChannel, "");
  if (getType() != VOICE_WHISPER) {
    KL3_ASSERT(m_DataSize <= get_packet_mtu(is_ipv6), kChannel, "We tried to make a packet >= MTU, bad idea");
  }
  // One missing part replaces both: a given key is never combined with the initial nonce or the
  // reverse. The initial pair lies in one block, key first.
  if (key == nullptr || nonce == nullptr) {
    key = eax::initialKeyNonce().data();
    nonce = eax::initialKeyNonce().data() + eax::kKeySize;
  }
  eax::seal(key, nonce, m_Data.data() + kPacketIdOffset, kServerAuthenticatedHeaderSize,
            m_Data.data() + kServerHeaderSize, m_DataSize - kServerHeaderSize, m_Data.data());
  m_State = ENCRYPTED;
}

// --- fixed-layout packets ---------------------------------------------------

OutgoingINITPacket::OutgoingINITPacket(const PeerEndpoint& peer, uint64_t socketId, uint8_t step,
                                       const uint8_t* stepData, uint32_t dataLength)
    : OutgoingPacket(1 + dataLength, true) {
  // This packet goes out unencrypted, so the place of the tag holds a fixed marker instead.
  std::memcpy(m_Data.data(), kInitMagic, kTagSize);
  setPacketId(kInitPacketId, 0);
  setType(INIT1);
  // The step byte opens the payload, its data follow.
  m_Data[kServerHeaderSize] = step;
  if (dataLength > 0) std::memcpy(m_Data.data() + kServerHeaderSize + 1, stepData, dataLength);
  setPeer(peer);
  setContext(socketId);
}

// The two payload bytes stay zero as resize left them.
OutgoingPingPacket::OutgoingPingPacket(uint16_t clientId, bool unencrypted) : OutgoingPacket(2, unencrypted) {
  setType(PING);
  setClientId(clientId);
}

OutgoingConfirmationPacket::OutgoingConfirmationPacket(uint8_t type, uint16_t packetId, uint16_t clientId,
                                                       bool unencrypted)
    : OutgoingPacket(2, unencrypted) {
  setType(type);
  // The payload names the packet being confirmed, in big-endian order; it is separate from this
  // packet's own id in the header.
  writeBE16(payload(), packetId);
  setClientId(clientId);
}

OutgoingVoicePacket::OutgoingVoicePacket(const uint8_t* voiceData, uint32_t dataLength, uint16_t talkerId,
                                         uint16_t voicePacketId, uint16_t receiverId, uint8_t codec,
                                         uint8_t celtCodecValue, uint32_t frameCount, bool unencrypted,
                                         int trailingByte, bool whisper)
    : OutgoingPacket(0, unencrypted), m_FrameCount(frameCount) {
  // The frame byte is left out in the plain case of one frame and no CELT value, and the flag set
  // below tells the receiver whether to expect it. One frame with CELT value 3 has the byte, one
  // frame of another codec does not.
  const bool hasFrameCountByte = (codec == CODEC_CELT_MONO && celtCodecValue != 0) || frameCount != 1;
  const bool hasTrailing = trailingByte != kNoTrailingByte;
  uint8_t frameByte = 0;
  if (hasFrameCountByte) {
    if (codec == CODEC_CELT_MONO) {
      // The CELT value and the frame count share the byte, so only the bits under kCeltFrameMask
      // are left for the count.
      frameByte = static_cast<uint8_t>((celtCodecValue << kCeltValueShift) | (frameCount & kCeltFrameMask));
    } else {
      KL3_ASSERT(frameCount < 256, kChannel, "numberVoicePackets < 256");
      frameByte = static_cast<uint8_t>(frameCount);
    }
  }
  const uint32_t dataOffset = hasFrameCountByte ? kVoiceFrameByteOffset + 1 : kVoiceHeaderSize;
  // The offsets count from the packet's start but resize takes a payload size, hence the
  // subtraction. It has to run before `d` is taken below, as growing m_Data may move its bytes.
  resize(dataOffset - kServerHeaderSize + dataLength + (hasTrailing ? 1 : 0));
  setType(whisper ? VOICE_WHISPER : VOICE);
  if (hasFrameCountByte) setFlag(kFlagFrameCount);
  if (hasTrailing) setFlag(kFlagTrailingByte);
  uint8_t* d = m_Data.data();
  writeBE16(d + kForwardedVoiceIdOffset, voicePacketId);
  writeBE16(d + kForwardedTalkerIdOffset, talkerId);
  d[kVoiceCodecOffset] = codec;
  if (hasFrameCountByte) d[kVoiceFrameByteOffset] = frameByte;
  if (dataLength > 0) std::memcpy(d + dataOffset, voiceData, dataLength);
  if (hasTrailing) d[dataOffset + dataLength] = static_cast<uint8_t>(trailingByte);
  setClientId(receiverId);
}

// Gives one receiver its own copy of a prototype. The prototype must still be READABLE, because
// encrypt works in place and the copy inherits the state.
OutgoingVoicePacket::OutgoingVoicePacket(const OutgoingVoicePacket& prototype, uint16_t receiverId)
    : OutgoingPacket(prototype, false), m_FrameCount(prototype.m_FrameCount) {
  KL3_ASSERT(prototype.m_State == READABLE, kChannel, "");
  m_Ancillary.m_Used = 0;
  m_HasPeer = false;
  m_SocketId = 0;
  setClientId(receiverId);
}

// Does the same as the copying constructor for a packet that already exists, reusing its buffer.
void OutgoingVoicePacket::refill(const OutgoingVoicePacket& prototype, uint16_t receiverId) {
  KL3_ASSERT(prototype.m_State == READABLE, kChannel, "");
  refillFrom(prototype);
  m_FrameCount = prototype.m_FrameCount;
  setClientId(receiverId);
}

// --- reliable packets -------------------------------------------------------

OutgoingResendingPacket::OutgoingResendingPacket(uint32_t payloadSize) : OutgoingPacket(payloadSize, false) {
  // The constructor taking a text delegates here, so commands, low commands and the fragments made
  // by split all pass this check.
  KL3_ASSERT(payloadSize >= 2, kChannel, "Command packet too short");
  clearFlag(kFlagFragmented);
}

OutgoingResendingPacket::OutgoingResendingPacket(std::string_view text, uint8_t type)
    : OutgoingResendingPacket(static_cast<uint32_t>(text.size())) {
  setType(type);
  std::memcpy(payload(), text.data(), text.size());
}

namespace {
// The last payload this thread compressed and its block: a notification goes
// to every client present one after the other, the same text each time, so
// it is compressed once per fan-out rather than once per client. Only texts
// up to kCachedPayloadLimit are kept: a larger one is a reply to one client
// (the client list a joiner gets grows with the clients present), and
// keeping it would hold its bytes on every thread that ever sent one.
constexpr size_t kCachedPayloadLimit = 16 * 1024;
struct LastCompressed {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> block;
};
thread_local LastCompressed t_lastCompressed;
}  // namespace

// Counts the calling thread's cache only, by capacity, since that is the memory held even when the
// current text is shorter.
size_t OutgoingResendingPacket::compressionCacheBytes() {
  return t_lastCompressed.payload.capacity() + t_lastCompressed.block.capacity();
}

// Does nothing to a packet that fits the MTU. The result may still be too large for one datagram,
// in which case split comes next.
void OutgoingResendingPacket::compress(bool is_ipv6) {
  if (m_DataSize <= get_packet_mtu(is_ipv6)) return;
  const uint32_t payloadSize = getPayloadSize();
  LastCompressed& last = t_lastCompressed;
  std::vector<uint8_t> uncached;
  const std::vector<uint8_t>* block = &last.block;
  if (payloadSize > kCachedPayloadLimit) {
    uncached.resize(payloadSize + lzblock::kOverhead);
    // The buffer is first sized for the worst case, a stored block with a long header, then cut to
    // the size compress returns.
    uncached.resize(lzblock::compress(payload(), payloadSize, uncached.data()));
    block = &uncached;
  } else if (last.payload.size() != payloadSize || std::memcmp(last.payload.data(), payload(), payloadSize) != 0) {
    // Payload and block are replaced together, since a later call takes an equal payload as proof
    // that the block belongs to it.
    last.payload.assign(payload(), payload() + payloadSize);
    last.block.resize(payloadSize + lzblock::kOverhead);
    last.block.resize(lzblock::compress(payload(), payloadSize, last.block.data()));
  }
  // Bytes of their own size: a command waits in its client's queue until
  // acknowledged.
  PacketBytes compressed(kServerHeaderSize + block->size());
  std::memcpy(compressed.data(), m_Data.data(), kServerHeaderSize);
  // Set for a block that was only stored too: the receiver still has to read the block header,
  // whose own bit 0 tells the two apart.
  compressed[kServerTypeOffset] |= kFlagCompressed;
  std::memcpy(compressed.data() + kServerHeaderSize, block->data(), block->size());
  m_Data = std::move(compressed);
  m_DataSize = static_cast<uint32_t>(m_Data.size());
}

// Uses the capacity of m_Data, not its size, and counts the object itself at the size of an
// OutgoingCommandPacket whatever its type.
size_t OutgoingResendingPacket::heldBytes() const {
  return packet_memory::slotBytes(sizeof(OutgoingCommandPacket)) + packet_memory::slotBytes(m_Data.capacity());
}

// Cuts the payload into packets that each fit the MTU and leaves this one unchanged. The list is
// in sending order, and the receiver joins the payloads in that order.
std::list<std::unique_ptr<OutgoingResendingPacket>> OutgoingResendingPacket::split(bool is_ipv6) const {
  KL3_ASSERT(needsSplitting(is_ipv6), kChannel, "");
  KL3_ASSERT(!hasFragmentFlag(), kChannel, "");
  const uint8_t type = getType();
  KL3_ASSERT(type == COMMAND || type == COMMAND_LOW, kChannel, "getType() == COMMAND_LOW");
  const uint32_t full = get_packet_mtu(is_ipv6) - kServerHeaderSize;
  const auto* command = dynamic_cast<const OutgoingCommandPacket*>(this);

  std::list<std::unique_ptr<OutgoingResendingPacket>> fragments;
  const uint32_t total = getPayloadSize();
  uint32_t at = 0;
  while (at < total) {
    const uint32_t rest = total - at;
    uint32_t take = full;
    if (rest <= full) {
      take = rest;
    } else if (rest - full < 3) {
      // With room for 100 bytes and 101 left, this one takes 98 and the last gets 3; with 103
      // left, a full 100 already leaves 3.
      take = full - 2;  // the last fragment keeps at least 3 bytes
    }
    std::string_view slice(reinterpret_cast<const char*>(payload()) + at, take);
    std::unique_ptr<OutgoingResendingPacket> fragment;
    if (type == COMMAND) {
      auto c = std::make_unique<OutgoingCommandPacket>(slice, m_ClientId);
      c->m_CloseAfter = command != nullptr && command->m_CloseAfter;
      fragment = std::move(c);
    } else {
      fragment = std::make_unique<OutgoingCommandLowPacket>(slice, m_ClientId);
    }
    // Copies the whole header, flags included, so the compressed flag has to be cleared again on
    // each fragment; the first one gets it back after the loop.
    std::memcpy(fragment->m_Data.data(), m_Data.data(), kServerHeaderSize);
    fragment->clearFlag(kFlagCompressed);
    fragment->m_State = m_State;
    fragment->m_Peer = m_Peer;
    fragment->m_HasPeer = m_HasPeer;
    fragment->m_SocketId = m_SocketId;
    KL3_ASSERT(fragment->getPacketSize() <= get_packet_mtu(is_ipv6), kChannel, "");
    fragments.push_back(std::move(fragment));
    at += take;
  }
  // Only the two ends of a run carry the fragment flag: the first opens it, the last closes it,
  // and those between have none.
  fragments.front()->setFlag(kFlagFragmented);
  fragments.back()->setFlag(kFlagFragmented);
  // The fragments together form one compressed block, so the flag is needed once, where the
  // block's header lies.
  if (hasFlag(kFlagCompressed)) fragments.front()->setFlag(kFlagCompressed);
  return fragments;
}

OutgoingCommandPacket::OutgoingCommandPacket(std::string_view commandText, uint16_t receiverId)
    : OutgoingResendingPacket(commandText, COMMAND) {
  setClientId(receiverId);
}

// For a receiver known only by its address: the client id is 0 and the peer is set directly.
std::unique_ptr<OutgoingCommandPacket> OutgoingCommandPacket::createForEndpoint(std::string_view commandText,
                                                                                const PeerEndpoint& peer) {
  auto packet = std::make_unique<OutgoingCommandPacket>(commandText, 0);
  packet->setPeer(peer);
  return packet;
}

OutgoingCommandPacket::OutgoingCommandPacket(const OutgoingCommandPacket& original)
    : OutgoingResendingPacket(original, true),
      m_CloseAfter(original.m_CloseAfter),
      m_ConnectionId(original.m_ConnectionId) {}

OutgoingCommandLowPacket::OutgoingCommandLowPacket(std::string_view commandText, uint16_t receiverId)
    : OutgoingResendingPacket(commandText, COMMAND_LOW) {
  setClientId(receiverId);
}

OutgoingCommandLowPacket::OutgoingCommandLowPacket(const OutgoingCommandLowPacket& original)
    : OutgoingResendingPacket(original, false) {}
