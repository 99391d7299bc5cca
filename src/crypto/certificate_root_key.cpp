#include "crypto/certificate_root_key.h"

namespace kl3cert {

namespace {
// Constant-initialised: it holds the default before any static initialiser runs.
constinit PublicKey g_rootPublicKey{kKeyKindEd25519, kDefaultRootPublicKey};
}  // namespace

const PublicKey& rootPublicKey() { return g_rootPublicKey; }

void setRootPublicKey(const Public_Key_t& key) { g_rootPublicKey = ed25519PublicKey(key); }

}  // namespace kl3cert
