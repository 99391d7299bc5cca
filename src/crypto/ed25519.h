#pragma once
// Ed25519 signatures, key agreement and the certificate-chain key step.
//
// Key form: the private key is the clamped scalar a itself (not an RFC 8032
// seed), so signing derives its nonce from a: r = SHA-512(a || M) mod L. The
// signatures verify under any RFC 8032 verifier but differ from the RFC's
// vectors. Verification accepts S not reduced below L (only the top three
// bits of byte 63 are checked) and small-order keys; key agreement makes no
// small-order check. Results are CryptoStatus codes; nothing is logged.
//
// Every hash is a Sha<512> on the process-wide context, and the arithmetic
// and random bytes come from the routine slots: both are bound by the crypto
// start step. All functions are reentrant.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/crypto_status.h"

namespace ed25519 {

using Public_Key_t = std::array<uint8_t, 32>;
using Private_Key_t = std::array<uint8_t, 32>;
using Signature_t = std::array<uint8_t, 64>;
using Shared_Secret_t = std::array<uint8_t, 64>;

}  // namespace ed25519

// A new key pair from 32 bytes of the random source: 0, or the source's
// non-zero result with both outputs untouched.
int32_t ed25519CreateKeyPair(ed25519::Public_Key_t& publicKey, ed25519::Private_Key_t& privateKey);

// The public point of a private scalar (clamped first).
void ed25519PublicKeyOf(ed25519::Public_Key_t& publicKey, const ed25519::Private_Key_t& privateKey);

// Deterministic: the same key and message give the same signature.
void ed25519Sign(ed25519::Signature_t& signature, const uint8_t* message, size_t length,
                 const ed25519::Public_Key_t& publicKey, const ed25519::Private_Key_t& privateKey);

// 0 when valid, 2 otherwise (also for a key that does not decode).
int32_t ed25519Verify(const ed25519::Signature_t& signature, const uint8_t* message, size_t length,
                      const ed25519::Public_Key_t& publicKey);

// secret = SHA-512(encoding of clamp(privateKey) * peer): 0, or 3 when the peer key does not decode.
int32_t ed25519SharedSecret(ed25519::Shared_Secret_t& secret, const ed25519::Public_Key_t& peerKey,
                            const ed25519::Private_Key_t& privateKey);

// out = clamp(SHA-512(linkKey || bytes)[0..31]) * linkKey + parentKey: 0, or 3
// when either key does not decode.
int32_t deriveChainKey(ed25519::Public_Key_t& out, const ed25519::Public_Key_t& linkKey, const uint8_t* bytes,
                       size_t length, const ed25519::Public_Key_t& parentKey);
