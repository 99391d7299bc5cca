#pragma once
// The kl3cert chain format. A chain is a version byte (1) and up to 8 links
// back to back. A link carries no signature: its public key is derived from
// its parent's key and its own bytes (deriveCertificateChainKeys), and the
// last derived key verifies whatever the chain vouches for.
//
// Link layout (big-endian): key kind (1 byte, 0 = Ed25519), link key (32),
// type (1: 0..7 or 32), not-before (u32), not-after (u32) in seconds since
// 2013-01-01 UTC, then by type: 0 = u32 child-type mask (< 256) and a text;
// 1, 3 = a text; 2 = a byte, a u32 and a text; 4..7, 32 = nothing. Texts end
// in NUL; a whole link is at most 128 bytes.
//
// Results are CryptoStatus codes; nothing is logged. A chain object is owned
// and used by one caller at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/crypto_status.h"
#include "crypto/generic_key.h"

namespace kl3cert {

constexpr uint32_t kChainVersion = 1;
constexpr uint32_t kMaxChainLinks = 8;
constexpr size_t kMaxLinkSize = 128;
// Link times count seconds from this Unix time.
constexpr int64_t kCertificateEpoch = 1356998400;
// A child of this type needs no permission from its parent.
constexpr uint32_t kUnrestrictedLinkType = 32;

struct Certificate {
  uint32_t type = 0;
  PublicKey key;
  int64_t notBefore = 0;       // Unix seconds
  int64_t notAfter = 0;        // Unix seconds
  uint32_t childTypeMask = 0;  // type 0: bit t allows a child of type t
  uint32_t extraByte = 0;      // type 2
  uint32_t extraNumber = 0;    // type 2
  // The link's text (types 0 to 3) lies in `bytes`, so copies stay valid.
  uint8_t textOffset = 0;
  uint8_t textLength = 0;
  uint8_t length = 0;
  std::array<uint8_t, kMaxLinkSize> bytes{};

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()) + textOffset, textLength}; }
};

struct CertificateChain {
  PublicKey rootKey;
  uint32_t count = 0;
  std::array<Certificate, kMaxChainLinks> certificates{};
};

// Parses and checks a chain; on 0 `out` holds the new chain, otherwise it is
// left untouched.
int32_t parseCertificateChain(std::unique_ptr<CertificateChain>& out, const PublicKey& rootKey, const uint8_t* data,
                              uint32_t length);

// A chain object of `count` records (at most 8, else 115); 101 when memory runs out.
int32_t makeCertificateChain(const PublicKey& rootKey, const Certificate* records, uint32_t count,
                             std::unique_ptr<CertificateChain>& out);

// The name of a status code; "unknown ERROR" for codes without one.
const char* certErrorName(int32_t status);

// The public key of every certificate, derived from `rootKey` down the chain:
// K_i = clamp(SHA-512(k_i || link_i[33..])) * k_i + K_(i-1). `keys` gets one
// entry per certificate; a failing step (3 for a key that does not decode)
// ends the derivation and keeps the entries made so far.
int32_t deriveCertificateChainKeys(const CertificateChain& chain, const PublicKey& rootKey,
                                   std::vector<PublicKey>& keys);

}  // namespace kl3cert
