/*
 * Turns the handshake's shared IV into a key and nonce for each packet. The IV is filled through
 * setSharedIVPart, initCrypto folds in the shared secret and marks the exchange complete, and from
 * then on keys come from a SHA-256 over direction, type, generation and IV. That digest is cached,
 * and the packet id is mixed in afterwards, so further packets of a cached generation need no
 * hashing.
 */
#include "common/encryption/connection_crypto.h"

#include <tomcrypt.h>

#include <cstring>
#include <string>

#include "log/log.h"

namespace {
constexpr const char* kChannel = "Connection";
}

ConnectionCrypto::ConnectionCrypto() { m_CacheIndex.fill(kNoCache); }

bool ConnectionCrypto::setSharedIVPart(const uint8_t* bytes, size_t offset, size_t length) {
  // Checking offset first keeps the subtraction from wrapping; offset 60 with length 8 is refused
  // because only 4 bytes remain.
  if (offset > kSharedIVSize || length > kSharedIVSize - offset) return false;
  std::memcpy(m_SharedIV.data() + offset, bytes, length);
  return true;
}

void ConnectionCrypto::setKeySwitchPacket(uint16_t packetId, int64_t generation) {
  m_KeySwitchSet = true;
  m_KeySwitchPacketId = packetId;
  m_KeySwitchGeneration = generation;
}

void ConnectionCrypto::initCrypto(const uint8_t* sharedSecret64, const std::string& clientPublicKey) {
  // XORing the same secret in a second time would cancel it out of the IV.
  KL3_ASSERT(!m_cryptoInitComplete, kChannel, "");
  if (m_CryptoMode != kCryptoModeNew) return;
  for (size_t i = 0; i < kSharedIVSize; ++i) m_SharedIV[i] ^= sharedSecret64[i];
  m_cryptoInitComplete = true;
  m_ClientPublicKey = clientPublicKey;
  uint8_t digest[20];
  unsigned long digestLength = sizeof digest;
  const int err = hash_memory(find_hash("sha1"), m_SharedIV.data(), kSharedIVSize, digest, &digestLength);
  if (err != CRYPT_OK) logMessage("Received  Error " + std::to_string(err), LOG_CRITICAL, kChannel, 0);
  std::memcpy(m_UnencryptedTag.data(), digest, m_UnencryptedTag.size());
}

void ConnectionCrypto::clearKeyCaches() {
  // The index must be reset along with the caches, or its old places would point into an empty
  // vector. The swap releases the memory, which clear() would keep.
  m_CacheIndex.fill(kNoCache);
  std::vector<GenerationCache>().swap(m_Caches);
}

ConnectionCrypto::GenerationCache& ConnectionCrypto::cacheFor(int direction, uint8_t packetType) {
  // Type 2 uses slot 2 from server to client and slot kPacketTypeCount + 2 the other way. Being a
  // reference, index records the new place when it is assigned below.
  uint8_t& index = m_CacheIndex[(direction == kClientToServer ? kPacketTypeCount : 0) + packetType];
  if (index == kNoCache) {
    // Grows by one so the block holds just the caches in use; a pair's first
    // derivation is rare, and the copy moves at most 17 small caches.
    m_Caches.reserve(m_Caches.size() + 1);
    index = static_cast<uint8_t>(m_Caches.size());
    m_Caches.emplace_back();
  }
  // The reference holds only until another cache is added, since growing the vector moves its
  // elements.
  return m_Caches[index];
}

bool ConnectionCrypto::getPacketKeyNonce(int direction, uint16_t packetId, uint8_t packetType, int32_t generation,
                                         PacketKeyNonce& out) {
  // Keeps cacheFor inside m_CacheIndex and out of the other direction's half.
  if (packetType >= kPacketTypeCount) return false;
  if (!m_cryptoInitComplete) {
    if ((packetType == COMMAND || packetType == ACK) && generation == 0) {
      out.state = PacketKeyNonce::INITIAL;
      return true;
    }
    return false;
  }
  derive(direction, packetId, packetType, generation, out);
  return true;
}

PacketKeyNonce ConnectionCrypto::getDecryptKeyNonce(uint16_t packetId, uint8_t packetType, int32_t generation) {
  PacketKeyNonce out;
  if (!m_cryptoInitComplete) {
    out.state = PacketKeyNonce::INITIAL;
    return out;
  }
  if (packetType == COMMAND) {
    // With the switch at packet 100 of generation 0, packet 99 stays on the fixed key, while
    // packet 100 and all of generation 1 use derived keys.
    const bool afterSwitch =
        m_KeySwitchSet && (generation > m_KeySwitchGeneration ||
                           (generation == m_KeySwitchGeneration && packetId >= m_KeySwitchPacketId));
    if (!afterSwitch) {
      out.state = PacketKeyNonce::INITIAL;
      return out;
    }
  }
  if (!getPacketKeyNonce(kClientToServer, packetId, packetType, generation, out)) out.state = PacketKeyNonce::NONE;
  return out;
}

void ConnectionCrypto::derive(int direction, uint16_t packetId, uint8_t packetType, int32_t generation,
                              PacketKeyNonce& out) {
  GenerationCache& cache = cacheFor(direction, packetType);
  const std::array<uint8_t, 32>* digest = cache.find(generation);
  if (digest == nullptr) {
    uint8_t input[6 + kSharedIVSize];
    input[0] = direction == kClientToServer ? 0x31 : 0x30;
    input[1] = packetType;
    writeBE32(input + 2, static_cast<uint32_t>(generation));
    std::memcpy(input + 6, m_SharedIV.data(), kSharedIVSize);
    // Once two generations are held, this overwrites the one added earlier, whatever its number.
    CacheEntry& entry = cache.add();
    entry.generation = generation;
    unsigned long outputlen = entry.digest.size();
    const int err = hash_memory(find_hash("sha256"), input, sizeof input, entry.digest.data(), &outputlen);
    if (err != CRYPT_OK) logMessage("Received Error: " + std::to_string(err), LOG_CRITICAL, kChannel, 0);
    KL3_ASSERT(outputlen == 32, kChannel, "");
    ++m_Derivations;
    digest = &entry.digest;
  }
  // The id goes into a copy so the cached digest stays usable for other packets. Id 0x0102 XORs
  // 0x01 into byte 0 and 0x02 into byte 1, both in the key half.
  out.bytes = *digest;
  out.bytes[0] ^= static_cast<uint8_t>(packetId >> 8);
  out.bytes[1] ^= static_cast<uint8_t>(packetId);
  out.state = PacketKeyNonce::DERIVED;
}
