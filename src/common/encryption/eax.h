#pragma once
// EAX over AES-128 with an 8-byte tag (one pass on the processor's AES
// instructions, cpu_eax.h; nettle's mode over its portable AES elsewhere),
// and the fixed initial key and nonce that protect a connection's first
// packets.
//
// Threads: seal and open work on the caller's bytes only. The initial key is
// set during start-up before any I/O thread runs, and only read afterwards.

#include <array>
#include <cstddef>
#include <cstdint>

namespace eax {

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kTagLength = 8;

// Key (first 16 bytes) and nonce (last 16 bytes) used before a connection
// has its own keys. Every client must use the same value.
using InitialKeyNonce = std::array<uint8_t, kKeySize + kNonceSize>;
extern const InitialKeyNonce kDefaultInitialKeyNonce;
const InitialKeyNonce& initialKeyNonce();
void setInitialKeyNonce(const InitialKeyNonce& value);

// Encrypts `data` in place and writes the 8-byte tag.
void seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
          size_t length, uint8_t* tag);

// Decrypts `data` in place and answers whether the tag matches. On a
// mismatch `data` is as received.
bool open(const uint8_t* key, const uint8_t* nonce, const uint8_t* header, size_t headerLength, uint8_t* data,
          size_t length, const uint8_t* tag);

}  // namespace eax
