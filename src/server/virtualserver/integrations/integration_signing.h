#pragma once
// The texts a virtual server signs with its protocol key when it tells
// clients about integrations, and the signature itself. The texts are byte
// strings; numbers are written most significant byte first.
//
// Threads: pure functions of their arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/ed25519.h"

// The server's Ed25519 protocol key pair.
struct VirtualServerKeyPair {
  ed25519::Public_Key_t publicKey{};
  ed25519::Private_Key_t privateKey{};
};

struct IntegrationSignText {
  int64_t time = 0;  // seconds since 1970, as written into the text
  ed25519::Public_Key_t publicKey{};
  std::string text;
};

// text1 + BE32(type) + the 32-byte public key + text2 + BE64(now) + text3.
IntegrationSignText makeIntegrationSignText(const VirtualServerKeyPair& keys, std::string_view text1,
                                            uint32_t integrationType, std::string_view text2, std::string_view text3,
                                            int64_t now);

// text1 + text2 + BE64(now) + text3, with the time.
std::pair<int64_t, std::string> makeIntegrationResponseSignText(std::string_view text1, std::string_view text2,
                                                                std::string_view text3, int64_t now);

// The 64-byte Ed25519 signature of the text under the server's key.
ed25519::Signature_t signWithVirtualServerKey(const VirtualServerKeyPair& keys, std::string_view text);
