#pragma once
// The server's side of the key agreement that completes a client's
// handshake: an Ed25519 key pair and the two texts initivexpand2 carries for
// it. `l` is the base64 of the public point, so the client learns the point
// it agrees with; `proof` is the base64 ECDSA signature (DER) of the virtual
// server's identity key over SHA-256 of that point, so the client can tell
// the point belongs to the server whose identity it sees (`omega`).
//
// By default a credential is made fresh for each virtual server at start: a
// fixed scalar shared by every installation would let anyone who watched a
// handshake work out its session keys. An operator who needs a stable point
// sets the start parameter handshake_private_key (kept out of every log).
//
// Threads: immutable after create; shared by reference between the handler
// and the connections in their handshake.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/cryptlib.h"
#include "crypto/ed25519.h"

class KeyManager;
class RandomNumber;

class HandshakeCredential {
 public:
  // A pair signed by `serverKeys`: a new one, or the one of `scalar` when
  // given. nullptr when a library step fails.
  static std::shared_ptr<const HandshakeCredential> create(KeyManager& serverKeys, RandomNumber& random,
                                                           const Cryptlib& cryptoContext,
                                                           const ed25519::Private_Key_t* scalar = nullptr);
  // The scalar of base64 `text` (32 bytes); nothing when it is not one.
  static std::optional<ed25519::Private_Key_t> decodeScalar(const std::string& text);

  const std::string& publicPointText() const { return m_PublicPointText; }
  const std::string& proofText() const { return m_ProofText; }
  const ed25519::Private_Key_t& privateScalar() const { return m_PrivateScalar; }
  const ed25519::Public_Key_t& publicPoint() const { return m_PublicPoint; }

 private:
  HandshakeCredential() = default;

  ed25519::Public_Key_t m_PublicPoint{};
  ed25519::Private_Key_t m_PrivateScalar{};
  std::string m_PublicPointText;
  std::string m_ProofText;
};

// SHA-256 of `length` bytes with a hasher of the crypto context.
std::array<uint8_t, 32> hashClientEkProof(const Cryptlib& cryptoContext, const uint8_t* bytes, size_t length);
