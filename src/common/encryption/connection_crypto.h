#pragma once
// A connection's packet keys: the 64-byte shared IV agreed in the handshake,
// the per-packet key and nonce derived from it, the key switch and the tag
// of unencrypted packets.
//
// Threads: no lock of its own; the owning Connection calls every operation
// under its connection lock.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/encryption/eax.h"
#include "common/packet/packet_types.h"

// Key (first 16 bytes) and nonce (last 16) of one packet.
struct PacketKeyNonce {
  enum KeyState : int { NONE = 0, INITIAL = 1, DERIVED = 2 };
  KeyState state = NONE;
  std::array<uint8_t, 32> bytes{};
  // Null for INITIAL, which the packet operations read as the fixed key.
  const uint8_t* key() const { return state == DERIVED ? bytes.data() : nullptr; }
  const uint8_t* nonce() const { return state == DERIVED ? bytes.data() + 16 : nullptr; }
};

class ConnectionCrypto {
 public:
  static constexpr size_t kSharedIVSize = 64;
  static constexpr int32_t kCryptoModeNew = 2;
  // Direction byte of the derivation.
  static constexpr int kClientToServer = 1;
  static constexpr int kServerToClient = 0;

  ConnectionCrypto();

  void setCryptoMode(int32_t mode) { m_CryptoMode = mode; }
  int32_t getCryptoMode() const { return m_CryptoMode; }
  // Copies bytes into the shared IV; false when they do not fit.
  bool setSharedIVPart(const uint8_t* bytes, size_t offset, size_t length);
  void setKeySwitchPacket(uint16_t packetId, int64_t generation);
  bool isKeySwitchPacket(uint16_t packetId, int32_t generation) const {
    return m_KeySwitchSet && packetId == m_KeySwitchPacketId && generation == m_KeySwitchGeneration;
  }
  // Completes the key exchange (new-handshake mode only): XORs the secret
  // into the IV and derives the unencrypted-packet tag. Called once.
  void initCrypto(const uint8_t* sharedSecret64, const std::string& clientPublicKey);
  void clearKeyCaches();

  bool isCryptoInitComplete() const { return m_cryptoInitComplete; }
  const std::array<uint8_t, 8>& getUnencryptedTag() const { return m_UnencryptedTag; }
  const std::array<uint8_t, kSharedIVSize>& getSharedIV() const { return m_SharedIV; }
  const std::string& getClientPublicKey() const { return m_ClientPublicKey; }

  // Before the key exchange: the fixed key for a COMMAND or ACK of
  // generation 0, nothing otherwise.
  bool getPacketKeyNonce(int direction, uint16_t packetId, uint8_t packetType, int32_t generation, PacketKeyNonce& out);
  // For a received packet; client COMMANDs before the key switch stay under
  // the fixed key.
  PacketKeyNonce getDecryptKeyNonce(uint16_t packetId, uint8_t packetType, int32_t generation);

  // Number of SHA-256 derivations so far (the cache keeps two generations per
  // direction and type).
  uint64_t derivationCount() const { return m_Derivations; }

 private:
  struct CacheEntry {
    int32_t generation;
    std::array<uint8_t, 32> digest;
  };
  // The two newest generations of one direction and type, held in place.
  struct GenerationCache {
    std::array<CacheEntry, 2> entries;
    uint8_t count = 0;
    uint8_t newest = 0;  // index of the newer entry
    const std::array<uint8_t, 32>* find(int32_t generation) const {
      for (uint8_t i = 0; i < count; ++i) {
        const CacheEntry& entry = entries[(newest + 2 - i) % 2];
        if (entry.generation == generation) return &entry.digest;
      }
      return nullptr;
    }
    // Replaces the older entry once both are used.
    CacheEntry& add() {
      newest = count == 0 ? 0 : static_cast<uint8_t>((newest + 1) % 2);
      if (count < 2) ++count;
      return entries[newest];
    }
  };
  static constexpr size_t kCacheSlots = 2 * kPacketTypeCount;
  static constexpr uint8_t kNoCache = 0xff;
  static_assert(kCacheSlots < kNoCache);
  // The cache of one direction and type, made on its first derivation.
  GenerationCache& cacheFor(int direction, uint8_t packetType);
  void derive(int direction, uint16_t packetId, uint8_t packetType, int32_t generation, PacketKeyNonce& out);

  // What the key of every sent packet needs comes first, in one cache line
  // (a voice fan-out reads it once per listener); the IV and the rest after.
  bool m_cryptoInitComplete = false;
  std::array<uint8_t, 8> m_UnencryptedTag{};
  // Caches exist only for the (direction, type) pairs that derived a key: an
  // idle client uses a few of the 18, and a cache for each would be most of
  // the connection's crypto state. m_CacheIndex maps a pair (type, plus
  // kPacketTypeCount for client to server) to its place in m_Caches, or
  // kNoCache; after a pair's first derivation its lookups neither search nor
  // allocate.
  std::array<uint8_t, kCacheSlots> m_CacheIndex;
  bool m_KeySwitchSet = false;
  uint16_t m_KeySwitchPacketId = 0;
  int32_t m_CryptoMode = 0;
  std::vector<GenerationCache> m_Caches;
  std::array<uint8_t, kSharedIVSize> m_SharedIV{};
  int64_t m_KeySwitchGeneration = 0;
  std::string m_ClientPublicKey;
  uint64_t m_Derivations = 0;
};
