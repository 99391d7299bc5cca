#pragma once
// The secret of the key a certificate chain derives for one link, as the
// holder of the link's own key pair computes it:
// clamp(SHA-512(link key || link bytes after the key)) * link secret + the
// parent's secret (the root's for the first link). `link` is the link's
// bytes: kind, 32-byte key, then the rest. Needs the process crypto started.

#include <cstddef>
#include <cstdint>

#include "crypto/cryptlib.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_scalar.h"
#include "crypto/hasher.h"

namespace cert_test {

inline ed25519::Private_Key_t chainLinkSecret(const void* link, size_t size, const ed25519::Private_Key_t& linkSecret,
                                              const ed25519::Private_Key_t& parentSecret) {
  const auto* bytes = static_cast<const uint8_t*>(link);
  Sha<512> sha(*processCryptlib());
  sha.update(bytes + 1, 32);
  sha.update(bytes + 33, size - 33);
  auto h = sha.finishArray();
  h[0] &= 0xF8;
  h[31] = static_cast<uint8_t>((h[31] & 0x3F) | 0x40);
  ed25519::Private_Key_t secret{};
  ed25519::scMulAdd(secret.data(), h.data(), linkSecret.data(), parentSecret.data());
  return secret;
}

}  // namespace cert_test
