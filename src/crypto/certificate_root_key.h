#pragma once
// The trust root: the Ed25519 public key every certificate chain descends
// from. It is a setting: the start reads KL3_CERTIFICATE_ROOT_KEY and calls
// setRootPublicKey before any chain is checked; until then (and without a
// setting) the team's default below holds.
//
// Threads: written only during start-up, before other threads run; read
// without a lock afterwards.

#include "crypto/generic_key.h"

namespace kl3cert {

// The team's default root. Only the public half exists: no chain can be made
// under it, so certificate checks fail until the real root is configured.
inline constexpr Public_Key_t kDefaultRootPublicKey = {0xee, 0x1f, 0x83, 0x55, 0x60, 0x68, 0x15, 0xda, 0x14, 0x34, 0x12,
                                                       0x93, 0xeb, 0xf7, 0xc1, 0x5d, 0x8a, 0x5f, 0xbf, 0xc4, 0x6f, 0x86,
                                                       0x24, 0x8d, 0x89, 0x13, 0xb1, 0x3c, 0xaf, 0x20, 0x57, 0x96};

const PublicKey& rootPublicKey();

void setRootPublicKey(const Public_Key_t& key);

}  // namespace kl3cert
