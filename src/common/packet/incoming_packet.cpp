/*
 * Holds one client packet and checks, decrypts, joins, unpacks and reads it. decrypt opens the
 * bytes in place, decompress replaces a compressed payload with its plain form, and the list
 * constructor does the joining and unpacking for a command split over several packets. The getters
 * read straight from m_Data at fixed offsets, shifted by frameCountBytes() in voice packets, so
 * they rely on the type and size having been checked. A failed join or unpacking shows as a
 * shortened packet, not as a return value.
 */
#include "common/packet/incoming_packet.h"

#include <cstring>
#include <string>

#include "common/encryption/eax.h"
#include "common/packet/lz_block.h"
#include "log/log.h"
#include "log/log_repeat_limit.h"

namespace {
constexpr const char* kChannel = "InPacket";
}

IncomingPacket::IncomingPacket(std::vector<uint8_t> bytes, std::shared_ptr<GenericSocketData> socketData,
                               uint64_t socketId, const PeerEndpoint& peer, std::optional<LocalPacketInfo> local)
    : m_Data(std::move(bytes)),
      m_Peer(peer),
      m_SocketData(std::move(socketData)),
      m_SocketId(socketId),
      m_LocalInfo(local) {}

// Builds a command from plain text in the form of a client's packet: already decrypted, with
// client id and type filled in and the rest of the header zero. No socket data or local address is
// set.
IncomingPacket::IncomingPacket(std::string_view commandText, uint64_t socketId, const PeerEndpoint& peer,
                               uint16_t clientId)
    : m_State(DECRYPTED), m_Peer(peer), m_SocketId(socketId) {
  m_Data.assign(kClientHeaderSize + commandText.size(), 0);
  writeBE16(m_Data.data() + kClientIdOffset, clientId);
  m_Data[kClientTypeOffset] = COMMAND;
  std::memcpy(m_Data.data() + kClientHeaderSize, commandText.data(), commandText.size());
}

// Joins the fragments in list order under the header and origin of the first, and empties the
// list. Each refusal leaves a packet of size 0, which isValid rejects, so the caller can tell by
// the size.
IncomingPacket::IncomingPacket(std::list<std::unique_ptr<IncomingPacket>>& fragments, LogRepeatLimit* warnings)
    : m_State(DECRYPTED) {
  const auto warn = [warnings](std::string_view text) {
    if (warnings != nullptr) {
      warnings->log(text);
    } else {
      logMessage(text, LOG_WARNING, kChannel, 0);
    }
  };
  KL3_ASSERT(!fragments.empty(), kChannel, "");
  size_t payload = 0;
  // Only payloads are added up, as one header survives: fragments carrying 400, 400 and 50 bytes
  // give 850. The assertion guards the subtraction against a fragment shorter than its header.
  for (const auto& f : fragments) {
    KL3_ASSERT(f->getHeaderSize() <= f->getPacketSize(), kChannel, "");
    payload += f->getPacketSize() - kClientHeaderSize;
  }
  const IncomingPacket& first = *fragments.front();
  m_Peer = first.m_Peer;
  m_SocketData = first.m_SocketData;
  m_SocketId = first.m_SocketId;
  m_Generation = first.m_Generation;
  m_LocalInfo = first.m_LocalInfo;

  std::vector<uint8_t> joined(kClientHeaderSize + payload);
  std::memcpy(joined.data(), first.m_Data.data(), kClientHeaderSize);
  size_t at = kClientHeaderSize;
  for (const auto& f : fragments) {
    std::memcpy(joined.data() + at, f->m_Data.data() + kClientHeaderSize, f->getPacketSize() - kClientHeaderSize);
    at += f->getPacketSize() - kClientHeaderSize;
  }
  // Has to be read before the list is cleared, because `first` refers to a packet the list owns.
  const bool compressed = first.hasFlag(kFlagCompressed);
  fragments.clear();

  if (!compressed) {
    if (payload > kMaxJoinedCommandSize) {
      warn("Command Packet size limit exceeded, discarding packet");
      emptyTo(0);
      return;
    }
    m_Data = std::move(joined);
  } else {
    lzblock::BlockHeader header;
    // The block must fill the joined payload exactly, so a missing or surplus fragment is refused
    // before anything is unpacked.
    if (!lzblock::readHeader(joined.data() + kClientHeaderSize, payload, header) || header.blockSize != payload) {
      emptyTo(0);
      return;
    }
    // The announced size is limited before it decides how much is allocated.
    if (header.uncompressedSize > kMaxJoinedCommandSize) {
      warn("Command Packet size limit exceeded, discarding packet");
      emptyTo(0);
      return;
    }
    m_Data.assign(kClientHeaderSize + header.uncompressedSize, 0);
    std::memcpy(m_Data.data(), joined.data(), kClientHeaderSize);
    const size_t produced = lzblock::decompress(joined.data() + kClientHeaderSize, payload,
                                                m_Data.data() + kClientHeaderSize, header.uncompressedSize);
    if (produced != header.uncompressedSize) {
      warn("Command Packet size decompression size mismatch, discarding packet");
      emptyTo(0);
      return;
    }
  }
  if (!isValid()) {
    warn("received Packet is invalid, discarding packet");
    emptyTo(0);
  }
}

void IncomingPacket::emptyTo(uint32_t size) {
  m_Data.resize(size);
  m_Data.shrink_to_fit();
}

// Checks the size against the type, header first because the type is read from it. The receive
// limit applies only in the ENCRYPTED state, so a joined command may be longer than a single
// datagram.
bool IncomingPacket::isValid() const {
  if (getPacketSize() < kClientHeaderSize) return false;
  const uint8_t type = getType();
  if (type >= kPacketTypeCount) return false;
  if (m_State == ENCRYPTED && getPacketSize() > maxReceivedSize(type)) return false;
  switch (type) {
    case VOICE:
    case VOICE_WHISPER:
      return getPacketSize() >= kVoiceHeaderSize;
    case COMMAND:
    case COMMAND_LOW:
      if (getPacketSize() == kClientHeaderSize) return false;
      return !hasFlag(kFlagCompressed) || getPacketSize() >= kClientHeaderSize + 9;
    case PING:
      return getPacketSize() <= 15;
    case PONG:
    case ACK:
    case ACK_LOW:
      return getPacketSize() == 15;
    // The magic stands where other packets have their tag. Only steps 0, 2 and 4 are accepted,
    // each with its own size: a 38-byte packet passes as step 2 but fails as step 0.
    case INIT1: {
      if (getPacketSize() < 14 || std::memcmp(m_Data.data(), kInitMagic, kTagSize) != 0) return false;
      const uint8_t step = byteAt(kInitStepOffset);
      if (step == 0) return getPacketSize() == 34;
      if (step == 2) return getPacketSize() == 38;
      if (step == 4) return getPacketSize() > 314;
      return false;
    }
    default:
      return false;
  }
}

// Compares the payload bytes as they stand, so it can match only once the command is decrypted and
// unpacked.
bool IncomingPacket::isDummyCommand() const {
  constexpr std::string_view prefix = "dummy_";
  return getPayloadSize() >= prefix.size() && std::memcmp(getPayload(), prefix.data(), prefix.size()) == 0;
}

// The state changes only on success, and the assertion stops a second decryption of the same
// bytes.
bool IncomingPacket::decrypt(const uint8_t* key, const uint8_t* nonce) {
  KL3_ASSERT(m_State == ENCRYPTED, kChannel, "");
  if (!decryptWith(key, nonce)) return false;
  m_State = DECRYPTED;
  return true;
}

bool IncomingPacket::decryptWith(const uint8_t* key, const uint8_t* nonce) {
  if (getPacketSize() < kClientHeaderSize) return false;
  // If either pointer is null both are replaced, so a caller's key is never combined with the
  // initial nonce or the reverse.
  if (key == nullptr || nonce == nullptr) {
    key = eax::initialKeyNonce().data();
    nonce = eax::initialKeyNonce().data() + eax::kKeySize;
  }
  return eax::open(key, nonce, m_Data.data() + kPacketIdOffset, kClientAuthenticatedHeaderSize,
                   m_Data.data() + kClientHeaderSize, getPacketSize() - kClientHeaderSize, m_Data.data());
}

// Unpacks a single compressed command; without the flag the packet stays as it is. The copied
// header keeps its flag, so a second call would take the plain text for another block.
void IncomingPacket::decompress() {
  if (!hasFlag(kFlagCompressed)) return;
  lzblock::BlockHeader header;
  const uint32_t payload = getPayloadSize();
  if (!lzblock::readHeader(getPayload(), payload, header) || header.uncompressedSize > kMaxSingleCommandSize ||
      header.blockSize != payload) {
    // Unlike a failed join this keeps the header, so type and ids stay readable while the payload
    // is empty.
    emptyTo(kClientHeaderSize);
    return;
  }
  std::vector<uint8_t> out(kClientHeaderSize + header.uncompressedSize);
  std::memcpy(out.data(), m_Data.data(), kClientHeaderSize);
  const size_t produced =
      lzblock::decompress(getPayload(), payload, out.data() + kClientHeaderSize, header.uncompressedSize);
  // Output shorter than announced is not refused here; the packet is cut to what was produced.
  out.resize(kClientHeaderSize + produced);
  m_Data = std::move(out);
}

// The pointer is computed without a look at the packet's end, so it may be read only for
// getVoiceDataSize() bytes, which can be 0.
const uint8_t* IncomingPacket::getVoiceData() const {
  if (getType() == VOICE_WHISPER) return m_Data.data() + getWhisperHeaderSize();
  return m_Data.data() + kVoiceHeaderSize + frameCountBytes();
}

uint32_t IncomingPacket::getVoiceDataSize() const {
  if (getType() == VOICE_WHISPER) return getWhisperDataSize();
  const uint32_t overhead = kVoiceHeaderSize + frameCountBytes() + (hasFlag(kFlagTrailingByte) ? 1 : 0);
  // The sizes are unsigned, so a packet shorter than its overhead must yield 0 here instead of
  // wrapping to a huge length.
  return getPacketSize() > overhead ? getPacketSize() - overhead : 0;
}

uint8_t IncomingPacket::countWhisperChannels() const {
  KL3_ASSERT(isChannelClientTarget(), kChannel, "");
  return byteAt(kWhisperChannelCountOffset + frameCountBytes());
}

uint8_t IncomingPacket::countWhisperClients() const {
  KL3_ASSERT(isChannelClientTarget(), kChannel, "");
  return byteAt(kWhisperClientCountOffset + frameCountBytes());
}

void IncomingPacket::getWhisperChannels(std::vector<uint64_t>& out) const {
  const uint32_t start = kWhisperListsOffset + frameCountBytes();
  const uint32_t n = countWhisperChannels();
  // The count comes from the packet, so the end is checked for each id: a count of 5 with room for
  // three whole ids adds three.
  for (uint32_t i = 0; i < n && start + kWhisperChannelIdSize * (i + 1) <= getPacketSize(); ++i) {
    out.push_back(readBE64(m_Data.data() + start + kWhisperChannelIdSize * i));
  }
}

void IncomingPacket::getWhisperClients(std::vector<uint16_t>& out) const {
  // The client ids follow the channel ids, so their start depends on the announced channel count,
  // even when that list is cut short.
  const uint32_t start = kWhisperListsOffset + frameCountBytes() + kWhisperChannelIdSize * countWhisperChannels();
  const uint32_t m = countWhisperClients();
  for (uint32_t i = 0; i < m && start + kWhisperClientIdSize * (i + 1) <= getPacketSize(); ++i) {
    out.push_back(readBE16(m_Data.data() + start + kWhisperClientIdSize * i));
  }
}

WhisperTargetType IncomingPacket::getWhisperTargetType() const {
  KL3_ASSERT(!isChannelClientTarget(), kChannel, "");
  return static_cast<WhisperTargetType>(byteAt(kWhisperTargetTypeOffset + frameCountBytes()));
}

WhisperTargetMode IncomingPacket::getWhisperTargetMode() const {
  KL3_ASSERT(!isChannelClientTarget(), kChannel, "");
  return static_cast<WhisperTargetMode>(byteAt(kWhisperTargetModeOffset + frameCountBytes()));
}

uint64_t IncomingPacket::getWhisperTargetId() const {
  KL3_ASSERT(!isChannelClientTarget(), kChannel, "");
  const uint32_t at = kWhisperTargetIdOffset + frameCountBytes();
  // A packet that ends inside the id yields 0.
  return at + 8 <= getPacketSize() ? readBE64(m_Data.data() + at) : 0;
}

// Takes the announced counts at their word: 2 channels and 3 clients, at 8 and 2 bytes an id, add
// 22 bytes. The result can exceed the packet, which getWhisperDataSize turns into 0.
uint32_t IncomingPacket::getWhisperHeaderSize() const {
  const uint32_t b = frameCountBytes();
  if (!isChannelClientTarget()) return kWhisperTargetHeaderSize + b;
  if (kWhisperListsOffset + b > getPacketSize()) return kWhisperListsOffset + b;  // the counts themselves are missing
  return kWhisperListsOffset + b + kWhisperChannelIdSize * uint32_t{countWhisperChannels()} +
         kWhisperClientIdSize * uint32_t{countWhisperClients()};
}

uint32_t IncomingPacket::getWhisperDataSize() const {
  const uint32_t overhead = getWhisperHeaderSize() + (hasFlag(kFlagTrailingByte) ? 1 : 0);
  return getPacketSize() > overhead ? getPacketSize() - overhead : 0;
}
