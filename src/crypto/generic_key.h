#pragma once
// A key of the certificate code: a kind and the key bytes. It is also the
// element of the revoked-key sets, hence the ordering.

#include <compare>
#include <cstdint>

#include "crypto/ed25519.h"

namespace kl3cert {

constexpr int32_t kKeyKindNone = -1;
constexpr int32_t kKeyKindEd25519 = 0;

template <typename KeyBytes>
struct Generic_Key {
  int32_t kind = kKeyKindNone;
  KeyBytes key{};

  friend auto operator<=>(const Generic_Key&, const Generic_Key&) = default;
};

using Public_Key_t = ed25519::Public_Key_t;
using PublicKey = Generic_Key<Public_Key_t>;

inline PublicKey ed25519PublicKey(const Public_Key_t& key) { return PublicKey{kKeyKindEd25519, key}; }

}  // namespace kl3cert
