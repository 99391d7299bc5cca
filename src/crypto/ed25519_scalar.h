#pragma once
// Scalars mod L = 2^252 + 27742317777372353535851937790883648493, the order
// of the Ed25519 base point, as 32-byte little-endian values. Both run in
// constant time: their inputs include private keys and nonces.

#include <cstdint>

namespace ed25519 {

// out = s mod L for a 64-byte little-endian s.
void scReduce(uint8_t out[32], const uint8_t s[64]);

// out = (a * b + c) mod L for any 32-byte a, b, c.
void scMulAdd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);

}  // namespace ed25519
