#pragma once
// Shared helpers of the wire tests: cipher and hash registration as the
// server start does it, log line matching and packet builders.

#include <tomcrypt.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "common/encryption/cpu_aes.h"
#include "log/log.h"
#include "recording_log_sink.h"

inline void registerWireCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_cipher(&rijndaelDescriptor());
    register_hash(&sha1_desc);
    register_hash(&sha256_desc);
  });
}

// How many recorded lines contain `needle`, matched against
// "channel|level|text".
inline size_t countLogged(const RecordingLogSink& sink, const std::string& needle) {
  size_t n = 0;
  for (const LoggedLine& l : sink.lines) {
    n += (l.channel + "|" + std::to_string(logLevelNumber(l.level)) + "|" + l.text).find(needle) != std::string::npos;
  }
  return n;
}

inline bool hasLogged(const RecordingLogSink& sink, const std::string& needle) { return countLogged(sink, needle) > 0; }

inline PeerEndpoint v4Peer(uint16_t port = 5000) {
  return PeerEndpoint(boost::asio::ip::make_address("192.0.2.7"), port);
}
inline PeerEndpoint v6Peer(uint16_t port = 5000) {
  return PeerEndpoint(boost::asio::ip::make_address("2001:db8::7"), port);
}

// A client datagram: 13-byte header (tag zero unless given) and payload.
inline std::unique_ptr<IncomingPacket> clientPacket(uint8_t typeAndFlags, uint16_t id, std::vector<uint8_t> payload,
                                                    uint16_t clientId = 0, const PeerEndpoint& peer = v4Peer()) {
  std::vector<uint8_t> bytes(kClientHeaderSize, 0);
  writeBE16(bytes.data() + 8, id);
  writeBE16(bytes.data() + 10, clientId);
  bytes[12] = typeAndFlags;
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return std::make_unique<IncomingPacket>(std::move(bytes), nullptr, 1, peer);
}

inline std::unique_ptr<IncomingPacket> clientPacketOfSize(uint8_t typeAndFlags, uint32_t size, uint16_t id = 0) {
  return clientPacket(typeAndFlags, id,
                      std::vector<uint8_t>(size > kClientHeaderSize ? size - kClientHeaderSize : 0, 0x61));
}
