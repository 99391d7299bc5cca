#pragma once
// The protocol rules of every TLS context of the program, server or client:
// TLS 1.2 and 1.3 only; in TLS 1.2 only forward-secret AEAD suites (ECDHE
// with AES-GCM or ChaCha20-Poly1305); no renegotiation, no compression.
// TLS 1.3 keeps the library's suites, which are all AEAD.

#include <openssl/types.h>

namespace kl3tls {

// The TLS 1.2 suites, in the order a server prefers them.
inline constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// False (with the library's error queued) when a rule cannot be applied.
bool applyTlsPolicy(SSL_CTX* context);

}  // namespace kl3tls
